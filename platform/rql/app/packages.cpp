// packages.cpp: packages of static statements: the -805 check, binding a package from its bind
// file (sqlabndx) and GRANT EXECUTE ON PACKAGE. A package is recorded in the database's
// sysktx.rql_packages (platform/rql/catalog/30_packages.sql); nothing is compiled. Inside a
// procedure's CALL both are written on a session of the procedure's own and committed at once,
// never in the caller's unit of work.
//
// A bind file (ours, one per package, "<package in lower case>.bnd") is text:
//   RQLBIND 1
//   PACKAGE <schema>.<name>
// Lines beginning with '#' and blank lines are skipped. Nothing in a bind file is run: only the
// package name is read, checked and passed as a parameter.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "app_int.h"

namespace kmx::rql::app {
namespace {

constexpr char kDefaultSchema[] = "TAVOSYS";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

bool isPackageWord(const std::string& w) { return std::regex_match(w, std::regex("[A-Z][A-Z0-9_]{0,7}")); }

// Splits "[SCHEMA.]NAME" (upper-cased) into its parts; false when either is not a package word.
bool splitPackage(const std::string& text, std::string* schema, std::string* name) {
  const std::string t = upper(trimmed(text));
  const size_t dot = t.find('.');
  *schema = dot == std::string::npos ? kDefaultSchema : t.substr(0, dot);
  *name = dot == std::string::npos ? t : t.substr(dot + 1);
  return isPackageWord(*schema) && isPackageWord(*name);
}

// Runs sql with text parameters on statement handle h; the SQLCODE.
int runOn(SQLHSTMT h, const char* sql, std::initializer_list<std::string> params, sqlca* ca) {
  SQLRETURN rc = SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  std::vector<std::string> values(params);
  std::vector<SQLINTEGER> lens(values.size(), SQL_NTS);
  for (size_t i = 0; rc == SQL_SUCCESS && i < values.size(); ++i)
    rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          static_cast<SQLUINTEGER>(values[i].size()), 0, values[i].data(),
                          static_cast<SQLINTEGER>(values[i].size() + 1), &lens[i]);
  if (rc == SQL_SUCCESS) rc = SQLExecute(h);
  return fromCli(ca, rc, h);
}

// Runs sql with text parameters on the thread's connection; the SQLCODE.
int runWith(const char* sql, std::initializer_list<std::string> params, sqlca* ca) {
  Stmt s;
  return runOn(s.h, sql, params, ca);
}

// Inside the database server, during a procedure's CALL, the thread's connection is the calling
// statement's session, whose unit of work is the caller's: a package row written there stays
// locked until the caller ends his work, and every other session that binds the package (each
// finds it missing until then) waits for him. There sql runs on a session of the procedure's own
// (as the caller, autocommit on, so it is committed at once) and true is answered with its SQLCODE
// in ca. False, with nothing run, where no such session is given (a client program, a function
// or trigger inside the server): the caller runs it on the thread's connection.
bool runOnOwnSession(const char* sql, std::initializer_list<std::string> params, sqlca* ca) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool own = SQLAllocEnv(&env) == SQL_SUCCESS && SQLAllocConnect(env, &dbc) == SQL_SUCCESS &&
             SQLConnectProcedureSession(dbc) == SQL_SUCCESS;
  if (own) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (SQLAllocStmt(dbc, &h) == SQL_SUCCESS) {
      runOn(h, sql, params, ca);
      SQLFreeStmt(h, SQL_DROP);
    } else {
      fail(ca, -1, "58004", "statement handle");
    }
    SQLDisconnect(dbc);
  }
  if (dbc != SQL_NULL_HDBC) SQLFreeConnect(dbc);
  if (env != SQL_NULL_HENV) SQLFreeEnv(env);
  return own;
}

// Reads the package name of a bind file; false with a reason.
bool readBindFile(const std::string& path, std::string* package, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "bind file \"" + path + "\" cannot be read";
    return false;
  }
  std::string line;
  bool header = false;
  int lines = 0;
  while (std::getline(in, line) && ++lines <= 1000) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    if (!header) {
      if (line != "RQLBIND 1") break;
      header = true;
    } else if (line.compare(0, 8, "PACKAGE ") == 0) {
      *package = trimmed(line.substr(8));
      return true;
    }
  }
  *why = "\"" + path + "\" is not a bind file";
  return false;
}

void writeMessage(const char* msgFile, const std::string& text) {
  if (!msgFile || !*msgFile || upper(msgFile) == "NUL") return;
  if (FILE* f = std::fopen(msgFile, "w")) {
    std::fprintf(f, "%s\n", text.c_str());
    std::fclose(f);
  }
}

}  // namespace

int checkPackage(const char* package, sqlca* ca) {
  if (!package || !*package) return 0;
  std::string schema, name;
  if (!splitPackage(package, &schema, &name)) return fail(ca, -805, "51002", package);
  const std::string key = schema + "." + name;
  if (tConn.boundPackages.count(key)) return 0;
  Stmt s;
  static const char kSql[] = "SELECT 1 FROM sysktx.rql_packages WHERE pkgschema = ? AND pkgname = ?";
  SQLINTEGER l1 = SQL_NTS, l2 = SQL_NTS;
  SQLRETURN rc = SQLPrepare(s.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSql)), SQL_NTS);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(s.h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0, schema.data(), 9, &l1);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(s.h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0, name.data(), 9, &l2);
  if (rc == SQL_SUCCESS) rc = SQLExecute(s.h);
  if (rc == SQL_SUCCESS) rc = SQLFetch(s.h);
  if (rc == SQL_NO_DATA_FOUND) return fail(ca, -805, "51002", key);
  if (rc != SQL_SUCCESS) return fromCli(ca, rc, s.h);
  tConn.boundPackages.insert(key);
  return 0;
}

// GRANT EXECUTE ON PACKAGE [schema.]name TO grantee; -1 when sql is not that statement.
int grantPackage(const std::string& sql, sqlca* ca) {
  static const std::regex kGrant(R"(\s*GRANT\s+EXECUTE\s+ON\s+PACKAGE\s+(\S+)\s+TO\s+(\S+)\s*)",
                                 std::regex::icase);
  std::smatch m;
  if (!std::regex_match(sql, m, kGrant)) return -1;
  std::string schema, name;
  if (!splitPackage(m[1].str(), &schema, &name)) return fail(ca, -204, "42704", m[1].str());
  // Beside the binding: on a session of the procedure's own inside a CALL, for the same reason.
  static const char kSql[] = "SELECT sysktx.rql_grant_package(?, ?, ?)";
  const std::string grantee = upper(m[2].str());
  if (runOnOwnSession(kSql, {schema, name, grantee}, ca)) return ca->sqlcode;
  return runWith(kSql, {schema, name, grantee}, ca);
}

}  // namespace kmx::rql::app

using namespace kmx::rql::app;

extern "C" RQLAPP_API int sqlabndx(const char* bindFile, const char* msgFile, struct sqlopt* options,
                                   sqlca* ca) noexcept {
  (void)options;  // binding takes no options: nothing is compiled
  if (!ca) return -1;
  sqlcaClear(ca);
  // Binding reports in ca and the message file only; the result is always 0.
  return kmx::guard(
      [&]() -> int {
        if (!bindFile || !*bindFile) return fail(ca, -31, "58030", ""), 0;
        std::string package, why;
        if (!readBindFile(bindFile, &package, &why)) {
          fail(ca, -31, "58030", bindFile);
          writeMessage(msgFile, why);
          return 0;
        }
        std::string schema, name;
        if (!splitPackage(package, &schema, &name)) {
          fail(ca, -31, "58030", bindFile);
          writeMessage(msgFile, "\"" + std::string(bindFile) + "\" names no valid package");
          return 0;
        }
        if (ensureConnected(ca) != 0) return 0;
        static const char kSql[] = "SELECT sysktx.rql_bind_package(?, ?, ?)";
        if (runOnOwnSession(kSql, {schema, name, std::string(bindFile)}, ca)) {
          // Committed on its own session: bound for this connection too, whatever its unit of
          // work can see.
          if (ca->sqlcode == 0) tConn.boundPackages.insert(schema + "." + name);
        } else if (runWith(kSql, {schema, name, std::string(bindFile)}, ca) == 0) {
          // Binding is a utility: it commits, as the database manager's bind does.
          fromCli(ca, SQLTransact(tConn.env, tConn.dbc, SQL_COMMIT), SQL_NULL_HSTMT);
        }
        writeMessage(msgFile, ca->sqlcode == 0 ? "package " + schema + "." + name + " bound"
                                               : "binding " + schema + "." + name + " failed: SQLCODE " +
                                                     std::to_string(ca->sqlcode));
        return 0;
      },
      [ca](const std::exception* e) noexcept { return failIn(ca)(e), 0; });
}
