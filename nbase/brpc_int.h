// brpc_int.h: shared by the stored procedures of nbase/ and their tests only: bounded access
// to the variables of a procedure's SQLDAs, the identifier test, the group condition, and the
// trace and message steps every procedure takes.
#ifndef NBASE_BRPC_INT_H
#define NBASE_BRPC_INT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brpc.h"
#include "kmxbrpc.h"
#include "sqlda.h"

namespace kmx::nbase {

// Variables of a procedure call. Positions outside the area's sqld, and variables without
// data, are skipped: a caller that passes fewer variables gets fewer results, never a
// write outside what it passed.
class ProcVars {
 public:
  ProcVars(const sqlda* in, sqlda* out) noexcept : in_(in), out_(out) {}

  // Input variable i as text: its bytes up to the first NUL, at most sqllen of them.
  std::string text(int i) const;
  // Input variable i as a number: an INTEGER or SMALLINT entry's value; 0 for anything else.
  int32_t number(int i) const;
  // The number of variables passed.
  int count() const noexcept { return in_ ? in_->sqld : 0; }
  // Output variable i: the text cut to sqllen - 1 bytes, then a NUL; indicator 0.
  void setText(int i, std::string_view s);
  // Output variable i: a 32-bit integer (when sqllen allows it); indicator 0.
  void setInt(int i, int32_t v);
  // The indicator of output variable i.
  void setIndicator(int i, int16_t v);
  // Output variable i becomes the empty text; its indicator is left alone.
  void clearText(int i);

 private:
  const sqlvar* input(int i) const noexcept;
  sqlvar* output(int i) const noexcept;

  const sqlda* in_;
  sqlda* out_;
};

// isOrdinaryIdentifier: exported, kmxbrpc.h (identifier.cpp).

// An ordinary identifier as a table reference: as it stands when the server folds it
// unquoted (ASCII letters, digits, '_', '$'), else as a quoted identifier.
std::string tableReference(std::string_view name);

// Bytes of the error record's text with its NUL, as SQLGetError fills it.
constexpr size_t kErrorTextSize = 1025;

// One call's handles, released in reverse order by close().
struct Session {
  SQLHENV henv = SQL_NULL_HENV;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  bool connected = false;

  void close() noexcept {
    if (hstmt != SQL_NULL_HSTMT) SQLFreeStmt(hstmt, SQL_DROP);
    if (connected) SQLDisconnect(hdbc);
    if (hdbc != SQL_NULL_HDBC) SQLFreeConnect(hdbc);
    if (henv != SQL_NULL_HENV) SQLFreeEnv(henv);
    *this = Session();
  }
};

// Whether the caller of a server-control procedure, on the session's own connection, may
// control the request server of database: it is the database the caller runs in and the
// caller holds SYSADM, SYSCTRL, DBADM or SYSMAINT (directly or through a role).
bool callerControls(std::string_view database) noexcept;

// SQLGetError with a bound: at most size - 1 bytes of the text and a NUL into text.
void getError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLINTEGER* rc, SQLCHAR* text,
              size_t size) noexcept;

// Bytes of group names BuildGroupStmt reads (KMX_GROUP_TEXT_MAX).
constexpr size_t kGroupTextMax = KMX_GROUP_TEXT_MAX;

// The whole names among the first kGroupTextMax bytes of groups.
std::string_view wholeGroupNames(std::string_view groups) noexcept;

// s without trailing blanks.
std::string_view trimRight(std::string_view s) noexcept;

// The group condition of the authority query from blank-separated group names (see
// BuildGroupStmt in brpc.h).
std::string groupCondition(std::string_view groups);

// The trace component of the base procedures.
constexpr unsigned short kTraceComponentBase = 1;

// Reads whether tracing is on, once per process, before a procedure's first trace point.
void traceInit() noexcept;

// The whole text of catalogue message id (its text in the catalogue header), with its
// identifier and one insert (may be null).
std::string catalogMessage(unsigned long id, const char* text, const char* insert = nullptr);

// The largest listing GETENV returns, in characters.
constexpr size_t kEnvListingMax = 2000;

}  // namespace kmx::nbase

#endif
