// benbl_runner.cpp: running the enable core's statements on the UDF SQL client or on a
// direct call-level-interface connection, the error report, the enable log and the
// message and name helpers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "benbl_int.h"
#include "kmxbcmn.h"
#include "kmxmsg.h"

namespace kmx::benbl {

// Formats in two passes. The first vsnprintf only measures, using a null buffer. The copied
// argument list feeds the second pass, because a list once read cannot be read again. Writing size
// + 1 puts the NUL in the string's own terminator slot: fmt("%s-%d", "AB", 7) measures 4 and
// yields "AB-7". A negative count gives an empty string.
std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::vsnprintf(out.data(), out.size() + 1, f, ap2);
  va_end(ap2);
  return out;
}

std::string message(unsigned long id, const char* text, const char* i1, const char* i2, const char* i3,
                    const char* i4, const char* i5) {
  return _bestGetMessage(id, text, "kmxmsg.dll", i1, i2, i3, i4, i5, nullptr, nullptr, nullptr, nullptr);
}

// At most 1024 characters and a NUL are copied, so errorMsgText must hold 1025 bytes.
void putMessage(char* errorMsgText, const std::string& text) {
  if (!errorMsgText) return;
  const size_t n = text.size() < 1024 ? text.size() : 1024;
  std::memcpy(errorMsgText, text.data(), n);
  errorMsgText[n] = '\0';
}

std::string noAnswerMessage(int32_t rc) {
  return message(39, KMX0039E_msg, fmt(USE_NO_ANSWER_TEXT, rc).c_str());
}

// Keeps the first n characters, then, with cutBlank, drops everything from the first blank on,
// then upper-cases. For example, norm("ab cd", 8, true) gives "AB" and norm("rqlimage", 4, false)
// gives "RQLI". A null input gives the empty string.
std::string norm(const char* s, size_t n, bool cutBlank) {
  std::string out = s ? std::string(s).substr(0, n) : std::string();
  if (cutBlank) {
    const size_t b = out.find(' ');
    if (b != std::string::npos) out.resize(b);
  }
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result is exactly n long: pad("AB", 4) is "AB  " and pad("ABCDEF", 4) is "ABCD".
std::string pad(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// Only trailing blanks are removed, not tabs, and a string of blanks becomes empty.
std::string trimRight(const std::string& s) {
  const size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Returns 100 when there is no row, leaving out unchanged. A failure's negative code passes
// through.
int32_t Runner::value(const std::string& sql, std::string& out) {
  std::vector<std::vector<std::string>> rows;
  const int32_t rc = query(sql, 1, rows);
  if (rc < 0) return rc;
  if (rows.empty()) return 100;
  out = rows[0][0];
  return 0;
}

// -204, a counted table that does not exist, counts as 0 rows. n stays -1 only when another
// failure is returned. atol turns a non-numeric value into 0.
int32_t Runner::count(const std::string& sql, long& n) {
  n = -1;
  std::string v;
  const int32_t rc = value(sql, v);
  if (rc == -204) {
    n = 0;
    return 0;
  }
  if (rc < 0) return rc;
  n = rc == 100 ? 0 : std::atol(v.c_str());
  return 0;
}

// ---- the UDF SQL client -----------------------------------------------------------------

UdfRunner::UdfRunner(USESessionHandle hdbc, int32_t* sqlcode, char* msg, USEStatementHandle given)
    : Runner(sqlcode, msg), hdbc_(hdbc) {
  // A statement given by the caller is used but not owned, so the destructor frees only a
  // statement this runner allocated.
  if (given) {
    st_ = given;
    own_ = false;
    return;
  }
  // The failure is reported while st_ is null, which takes report's no-statement path. A positive
  // code is negated so that callers' rc < 0 checks also see it.
  allocRc_ = _bestAllocStmt(hdbc_, &st_);
  if (allocRc_ != 0) {
    st_ = nullptr;
    report(allocRc_);
    if (allocRc_ > 0) allocRc_ = -allocRc_;
  }
}

UdfRunner::~UdfRunner() {
  if (st_ && own_) _bestFreeStmt(st_, 1);
}

// The error report: the client's own codes get their catalogue texts, the request server's
// failures its error record (SQLCODE into sqlcode). Returns the SQLCODE.
int32_t UdfRunner::report(int32_t rc) {
  // A null connection and a null statement each get their catalogue message. A missing statement
  // with a live connection takes the connection's error record. Otherwise the statement's record
  // is used, with its native code preferred over rc.
  if (rc == USE_NULL_CONNECTION) {
    fail(rc, message(37, KMX0037E_msg));
    return rc;
  }
  if (rc == USE_NULL_STATEMENT || !st_) {
    fail(rc, rc == USE_NULL_STATEMENT ? message(38, KMX0038E_msg) : std::string());
    if (rc != USE_NULL_STATEMENT && hdbc_) {
      SQLCHAR state[6] = {0};
      SQLINTEGER native = 0;
      SQLCHAR text[1025] = {0};
      SQLSMALLINT len = 0;
      _bestGetError(hdbc_, nullptr, state, &native, text, sizeof text, &len);
      // No statement for a request server that went away: the connection has no record either.
      fail(native ? native : rc,
           text[0] != '\0' ? std::string(reinterpret_cast<char*>(text)) : noAnswerMessage(rc));
      return native ? native : rc;
    }
    return rc;
  }
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  SQLSMALLINT len = 0;
  _bestGetError(hdbc_, st_, state, &native, text, sizeof text, &len);
  const int32_t code = native != 0 ? native : rc;
  std::string t = reinterpret_cast<char*>(text);
  if (rc == USE_NO_CONNECTION) {
    t = message(39, KMX0039E_msg, t.c_str());
  } else if (t.empty()) {
    // A request server that went away mid-statement leaves no error record: say so rather than
    // return a failure without a message.
    t = noAnswerMessage(rc);
  }
  fail(code, t);
  _bestEnableLog(("*** ERROR :" + t).c_str(), 1);
  return code;
}

int32_t UdfRunner::exec(const std::string& sql) {
  _bestEnableLog(sql.c_str(), 0);
  std::string text = sql;
  // A result of 1 becomes 0. Other non-negative results, such as 100, pass through unchanged.
  const int32_t rc = _bestExecDirect(st_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (rc < 0) return report(rc);
  return rc == 1 ? 0 : rc;
}

int32_t UdfRunner::query(const std::string& sql, int ncols, std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  _bestEnableLog(sql.c_str(), 0);
  std::string text = sql;
  int32_t rc = _bestExecDirect(st_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (rc < 0) return report(rc);
  // Each column is bound to a 1025-byte buffer, so a value keeps at most 1024 characters. A NULL
  // arrives as the empty string, and the buffers are cleared before each fetch.
  std::vector<std::vector<char>> bufs(static_cast<size_t>(ncols), std::vector<char>(1025));
  std::vector<SQLINTEGER> lens(static_cast<size_t>(ncols));
  for (int i = 0; i < ncols; ++i) {
    rc = _bestBindCol(st_, static_cast<SQLSMALLINT>(i + 1), SQL_C_CHAR, bufs[i].data(), 1025, &lens[i]);
    if (rc < 0) {
      const int32_t code = report(rc);
      _bestFreeStmt(st_, 0);
      _bestFreeStmt(st_, 2);
      return code;
    }
  }
  for (;;) {
    for (auto& b : bufs) b[0] = '\0';
    rc = _bestFetch(st_);
    if (rc == 100) break;
    if (rc < 0) {
      const int32_t code = report(rc);
      _bestFreeStmt(st_, 0);
      _bestFreeStmt(st_, 2);
      return code;
    }
    std::vector<std::string> row;
    for (int i = 0; i < ncols; ++i) row.emplace_back(lens[i] == SQL_NULL_DATA ? "" : bufs[i].data());
    rows.push_back(std::move(row));
  }
  _bestFreeStmt(st_, 0);
  _bestFreeStmt(st_, 2);
  return 0;
}

int32_t UdfRunner::execEach(const std::string& sql, int length, const std::vector<std::string>& values) {
  _bestEnableLog(sql.c_str(), 0);
  std::string text = sql;
  int32_t rc = _bestPrepare(st_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (rc < 0) return report(rc);
  // One prepare and one bound buffer serve every value. Each value is zero-filled in, cut to
  // length characters, and ends at its NUL (SQL_NTS). The first failing execute stops the loop, so
  // later values are not run.
  std::vector<char> buf(static_cast<size_t>(length) + 1);
  SQLINTEGER len = SQL_NTS;
  rc = _bestSetParam(st_, 1, SQL_C_CHAR, SQL_VARCHAR, length, 0, buf.data(), &len);
  if (rc < 0) return report(rc);
  for (const std::string& v : values) {
    std::memset(buf.data(), 0, buf.size());
    std::memcpy(buf.data(), v.data(), v.size() < static_cast<size_t>(length) ? v.size() : length);
    rc = _bestExecute(st_);
    if (rc < 0) {
      const int32_t code = report(rc);
      _bestFreeStmt(st_, 3);
      return code;
    }
  }
  _bestFreeStmt(st_, 3);
  return 0;
}

void UdfRunner::rollback() { _bestTransact(hdbc_, 1); }

// ---- the call-level interface -----------------------------------------------------------

CliRunner::CliRunner(SQLHDBC dbc, int32_t* sqlcode, char* msg) : Runner(sqlcode, msg), dbc_(dbc) {
  // On failure allocRc_ takes the native code, or -1 without one, and st_ is zeroed so the
  // destructor frees nothing.
  if (SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st_) != SQL_SUCCESS) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[1025] = {0};
    SQLSMALLINT len = 0;
    SQLError(0, dbc_, 0, state, &native, text, sizeof text, &len);
    fail(native ? native : -1, reinterpret_cast<char*>(text));
    allocRc_ = native ? native : -1;
    st_ = 0;
  }
}

CliRunner::~CliRunner() {
  if (st_) SQLFreeHandle(SQL_HANDLE_STMT, st_);
}

int32_t CliRunner::report(SQLHSTMT s) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  SQLSMALLINT len = 0;
  SQLError(0, dbc_, s, state, &native, text, 1024, &len);
  // A failure without a native code becomes -1. Its text goes both to the caller and to the enable
  // log.
  const int32_t code = native != 0 ? native : -1;
  fail(code, reinterpret_cast<char*>(text));
  _bestEnableLog((std::string("*** ERROR :") + reinterpret_cast<char*>(text)).c_str(), 1);
  return code;
}

int32_t CliRunner::exec(const std::string& sql) {
  _bestEnableLog(sql.c_str(), 0);
  std::string text = sql;
  const SQLRETURN rc = SQLExecDirect(st_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  // SQL_NO_DATA_FOUND, as from an UPDATE or DELETE that touches no row, becomes 100. A success
  // closes the cursor before the next statement.
  if (rc == SQL_NO_DATA_FOUND) return 100;
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return report(st_);
  SQLFreeStmt(st_, SQL_CLOSE);
  return 0;
}

int32_t CliRunner::query(const std::string& sql, int ncols, std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  _bestEnableLog(sql.c_str(), 0);
  std::string text = sql;
  SQLRETURN rc = SQLExecDirect(st_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return report(st_);
  for (;;) {
    rc = SQLFetch(st_);
    if (rc == SQL_NO_DATA_FOUND) break;
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      const int32_t code = report(st_);
      SQLFreeStmt(st_, SQL_CLOSE);
      return code;
    }
    std::vector<std::string> row;
    for (int i = 0; i < ncols; ++i) {
      char buf[1025] = {0};
      SQLINTEGER len = 0;
      // Values are read with SQLGetData rather than bound. Each keeps at most 1024 characters, and
      // a NULL arrives as the empty string.
      SQLGetData(st_, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, buf, sizeof buf, &len);
      row.emplace_back(len == SQL_NULL_DATA ? "" : buf);
    }
    rows.push_back(std::move(row));
  }
  SQLFreeStmt(st_, SQL_CLOSE);
  return 0;
}

int32_t CliRunner::execEach(const std::string& sql, int length, const std::vector<std::string>& values) {
  _bestEnableLog(sql.c_str(), 0);
  std::string text = sql;
  if (SQLPrepare(st_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS) != SQL_SUCCESS) return report(st_);
  std::vector<char> buf(static_cast<size_t>(length) + 1);
  SQLINTEGER len = SQL_NTS;
  // The buffer holds length characters and a NUL. Parameters are reset on every exit after the
  // bind.
  if (SQLBindParameter(st_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, static_cast<SQLUINTEGER>(length), 0,
                       buf.data(), length + 1, &len) != SQL_SUCCESS)
    return report(st_);
  for (const std::string& v : values) {
    std::memset(buf.data(), 0, buf.size());
    std::memcpy(buf.data(), v.data(), v.size() < static_cast<size_t>(length) ? v.size() : length);
    const SQLRETURN rc = SQLExecute(st_);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      const int32_t code = report(st_);
      SQLFreeStmt(st_, SQL_RESET_PARAMS);
      return code;
    }
  }
  SQLFreeStmt(st_, SQL_RESET_PARAMS);
  return 0;
}

void CliRunner::rollback() { SQLTransact(0, dbc_, SQL_ROLLBACK); }

}  // namespace kmx::benbl

extern "C" KMX_API void _bestEnableLog(const char* text, int) {
  // RQLEXT_TRACE is read once per process. Only exactly ON or on turns logging on, and the second
  // argument is ignored.
  static const bool on = [] {
    const char* v = std::getenv("RQLEXT_TRACE");
    return v && (std::strcmp(v, "ON") == 0 || std::strcmp(v, "on") == 0);
  }();
  if (!on || !text) return;
  const char* instPath = _bestGetInstancePath();
  const char* instance = _bestGetInstanceName();
  if (!instPath || !instance) return;
  // The mutex keeps lines from this process's threads from interleaving. The file is opened in
  // append mode and closed for each line, and glibc's 'e' flag opens it close-on-exec.
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  const std::string path = std::string(instPath) + "/" + instance + "/log/enable.log";
  if (FILE* f = std::fopen(path.c_str(), "a+e")) {
    std::fputs(text, f);
    std::fputs("\n", f);
    std::fclose(f);
  }
}
