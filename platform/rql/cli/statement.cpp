// statement.cpp: the statement functions of the call-level interface: handles and options,
// SQLPrepare, SQLExecute and SQLExecDirect (run.cpp does the work), result description, binding
// columns and parameters, SQLFetch and SQLGetData.
#include <cstring>

#include "cli_int.h"
#include "dialect.h"
#include "profile.h"
#include "kmxapi.h"
#include "sqlcode.h"

namespace kmx::rql::cli {
namespace {

// Fills one bound column (or a SQLGetData buffer) from the current row.
SQLRETURN fillColumn(Statement& s, Connection& c, int col, SQLSMALLINT ctype, SQLPOINTER buf, SQLINTEGER cap,
                     SQLINTEGER* len, size_t offset, size_t* consumed) {
  // Reads column col (1-based) of the current row s.row. For a locator C type, the value becomes a
  // new locator of the connection and its number is written into buf; bytea values are decoded
  // first, so the locator holds the raw bytes. All other types go to convertOut, which receives
  // the offset and consumed pointer used by piecewise SQLGetData.
  PGresult* r = s.result.get();
  int f = col - 1;
  bool isNull = PQgetisnull(r, s.row, f);
  const char* v = PQgetvalue(r, s.row, f);
  int vlen = PQgetlength(r, s.row, f);
  Oid oid = PQftype(r, f);
  const int format = PQfformat(r, f);
  if (isLocatorType(ctype)) {
    if (isNull) {
      if (len) *len = SQL_NULL_DATA;
      return SQL_SUCCESS;
    }
    std::string bytes =
        oid == kOidBytea ? decodeBytea(v, vlen, format) : std::string(v, static_cast<size_t>(vlen));
    SQLINTEGER loc = newLocator(c, std::move(bytes));
    std::memcpy(buf, &loc, sizeof loc);
    if (len) *len = sizeof loc;
    return SQL_SUCCESS;
  }
  return convertOut(s, v, vlen, isNull, oid, format, ctype, buf, cap, len, offset, consumed);
}

// Moves to the next row. Past the last row, s.row is set to the row count, so every later fetch
// keeps returning SQL_NO_DATA_FOUND and SQLGetData finds no current row.
SQLRETURN fetch(Statement& s, Connection& c) {
  if (!s.result) return cliFail(s, "24000", -501, "the cursor is not open");
  if (s.row + 1 >= PQntuples(s.result.get())) {
    s.row = PQntuples(s.result.get());
    return SQL_NO_DATA_FOUND;
  }
  ++s.row;
  // Piecewise SQLGetData reads start again from offset 0 on each new row.
  s.getDataOffset.clear();
  SQLRETURN rc = SQL_SUCCESS;
  int ncols = PQnfields(s.result.get());
  // Bound columns numbered beyond the result are skipped. The first column that fails ends the
  // fetch with the row already advanced and the later columns unfilled. SQL_SUCCESS_WITH_INFO from
  // any column becomes the result of the whole fetch.
  for (auto& [col, b] : s.cols) {
    if (col < 1 || col > ncols) continue;
    SQLRETURN one;
    if (b.toFile) {
      PGresult* r = s.result.get();
      one = writeBoundFile(s, b, PQgetvalue(r, s.row, col - 1), PQgetlength(r, s.row, col - 1),
                           PQgetisnull(r, s.row, col - 1), PQftype(r, col - 1), PQfformat(r, col - 1));
    } else {
      one = fillColumn(s, c, col, b.ctype, b.buf, b.cap, b.len, 0, nullptr);
    }
    if (one == SQL_ERROR) return SQL_ERROR;
    if (one == SQL_SUCCESS_WITH_INFO) rc = one;
  }
  return rc;
}

// An executed result takes precedence over a described one; null when the statement has neither.
const PGresult* columnsOf(const Statement& s) {
  if (s.result) return s.result.get();
  return s.described.get();
}

}  // namespace
}  // namespace kmx::rql::cli

using namespace kmx::rql::cli;
using kmx::rql::kSqlcodeCliError;

extern "C" {

RQLCLI_API SQLRETURN SQLAllocStmt(SQLHDBC hdbc, SQLHSTMT* phstmt) noexcept {
  auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
  if (!c) return SQL_INVALID_HANDLE;
  std::lock_guard<HandleMutex> lk(c->mu);
  // Diagnostics are cleared before any check, so a failure reports only this call's own.
  c->clearDiags();
  if (!connected(*c)) return notConnected(*c);
  if (checkLost(*c) || endedWhileIdle(*c)) return lostConnection(*c);
  if (!phstmt) return cliFail(*c, "HY009", kSqlcodeCliError, "no place for the statement handle was given");
  // guard turns an exception thrown by the allocation into the connection's out-of-memory error.
  return kmx::guard(
      [&] {
        auto s = std::make_shared<Statement>();
        // The statement keeps its connection's handle; registerObject returns the handle given
        // back to the caller.
        s->dbc = hdbc;
        *phstmt = registerObject(std::move(s));
        return SQL_SUCCESS;
      },
      outOfMemory(*c));
}

RQLCLI_API SQLRETURN SQLFreeStmt(SQLHSTMT hstmt, SQLUSMALLINT fOption) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    switch (fOption) {
      // Closes the cursor only; the text and all bindings stay.
      case SQL_CLOSE:
        closeCursor(s);
        return SQL_SUCCESS;
      // After unregister the handle no longer resolves, so any later call with it fails.
      case SQL_DROP:
        closeCursor(s);
        deallocate(s, *l.c);
        unregister(hstmt);
        return SQL_SUCCESS;
      case SQL_UNBIND:
        s.cols.clear();
        return SQL_SUCCESS;
      case SQL_RESET_PARAMS:
        s.params.clear();
        return SQL_SUCCESS;
      default:
        return cliFail(s, "HY092", kSqlcodeCliError, "unknown option " + std::to_string(fOption));
    }
  });
}

RQLCLI_API SQLRETURN SQLSetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT fOption, SQLUINTEGER /*vParam*/) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    // Concurrency: the server locks the rows a statement changes; nothing to set.
    if (fOption == SQL_CONCURRENCY) return SQL_SUCCESS;
    return cliFail(*l.s, "HYC00", kSqlcodeCliError,
                   "statement option " + std::to_string(fOption) + " is not supported");
  });
}

// The common start of SQLPrepare and SQLExecDirect: checks the connection and the text,
// closes the statement's cursor, drops its previous text and translates the new one, then
// hands the statement to `then`. `failing` begins the message of an unexpected failure.
static SQLRETURN withNewText(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr, const char* failing,
                             SQLRETURN (*then)(Statement&, Connection&)) noexcept {
  StmtLock l = enterStmt(hstmt);
  if (!l) return SQL_INVALID_HANDLE;
  Statement& s = *l.s;
  if (!connected(*l.c)) return notConnected(s);
  if (endedWhileIdle(*l.c)) return lostConnection(s);
  if (!szSqlStr) return cliFail(s, "HY009", kSqlcodeCliError, "no statement text was given");
  return kmx::guard(
      [&]() -> SQLRETURN {
        closeCursor(s);
        deallocate(s, *l.c);
        // prepared is cleared before translation, so if translation or preparing fails the
        // statement stays unprepared and SQLExecute refuses it with HY010.
        s.prepared = false;
        std::string text = textArg(szSqlStr, cbSqlStr);
        // A NUL byte would end the text early on its way to the server: the statement would
        // run cut short (a DELETE without its WHERE clause) and report success.
        if (size_t nul = text.find('\0'); nul != std::string::npos)
          return cliFail(s, "42601", -104,
                         "the statement text holds a NUL byte at offset " + std::to_string(nul) +
                             "; a statement cannot contain one");
        if (!translate(s, text)) return SQL_ERROR;
        return then(s, *l.c);
      },
      failedTo(s, failing));
}

RQLCLI_API SQLRETURN SQLPrepare(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) noexcept {
  return withNewText(hstmt, szSqlStr, cbSqlStr,
                     "could not prepare the statement: ", [](Statement& s, Connection& c) {
                       SQLRETURN rc = prepareOnServer(s, c);
                       // Only a plain SQL_SUCCESS marks the statement prepared.
                       if (rc == SQL_SUCCESS) s.prepared = true;
                       return rc;
                     });
}

RQLCLI_API SQLRETURN SQLExecute(SQLHSTMT hstmt) noexcept {
  StmtLock l = enterStmt(hstmt);
  if (!l) return SQL_INVALID_HANDLE;
  Statement& s = *l.s;
  if (!connected(*l.c)) return notConnected(s);
  // Requires a successful SQLPrepare since the last new text, because withNewText clears the flag.
  if (!s.prepared) return cliFail(s, "HY010", kSqlcodeCliError, "the statement is not prepared");
  return kmx::guard([&] { return execute(s, *l.c); }, failedTo(s, "could not run the statement: "));
}

RQLCLI_API SQLRETURN SQLExecDirect(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) noexcept {
  // The text is translated and run without being marked prepared, so calling SQLExecute afterwards
  // without SQLPrepare fails with HY010.
  return withNewText(hstmt, szSqlStr, cbSqlStr, "could not run the statement: ",
                     [](Statement& s, Connection& c) { return execute(s, c); });
}

RQLCLI_API SQLRETURN SQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT* pccol) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    const PGresult* r = columnsOf(*l.s);
    // Reports 0 when the statement has neither a result nor a description.
    if (pccol) *pccol = static_cast<SQLSMALLINT>(r ? PQnfields(r) : 0);
    return SQL_SUCCESS;
  });
}

RQLCLI_API SQLRETURN SQLDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                                    SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType,
                                    SQLUINTEGER* pcbColDef, SQLSMALLINT* pibScale,
                                    SQLSMALLINT* pfNullable) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    const PGresult* r = columnsOf(s);
    if (!r || icol < 1 || icol > PQnfields(r))
      return cliFail(s, "07009", kSqlcodeCliError, "column " + std::to_string(icol) + " does not exist");
    // The column name is checked against the numbered form: "?COLUMN?" for column 3 becomes "3",
    // and in a VALUES statement a column named COLUMN2 with no source table becomes "2".
    int f = icol - 1;
    // Unquoted names are folded to upper case, as RQL reports them.
    std::string name = kmx::rql::upperCase(PQfname(r, f));
    // A column without a name of its own is named by its number, as RQL names it.
    if (name == "?COLUMN?") name = std::to_string(icol);
    // The columns of VALUES are numbered too (the server calls them column1, column2, ...).
    if (name == "COLUMN" + std::to_string(icol) && PQftable(r, f) == InvalidOid &&
        firstWord(s.text) == "VALUES")
      name = std::to_string(icol);
    SQLRETURN rc = SQL_SUCCESS;
    if (szColName && cbColNameMax > 0) {
      // The name is truncated to fit, with room kept for the NUL: with cbColNameMax 4 and the name
      // PRICE, "PRI" is written, *pcbColName is 5 and the call returns SQL_SUCCESS_WITH_INFO.
      size_t n = std::min(name.size(), static_cast<size_t>(cbColNameMax) - 1);
      std::memcpy(szColName, name.data(), n);
      szColName[n] = '\0';
      if (n < name.size()) rc = SQL_SUCCESS_WITH_INFO;
    }
    if (pcbColName) *pcbColName = static_cast<SQLSMALLINT>(name.size());
    describeType(PQftype(r, f), PQfmod(r, f), pfSqlType, pcbColDef, pibScale);
    // Nullability is never reported from the result.
    if (pfNullable) *pfNullable = SQL_NULLABLE_UNKNOWN;
    return rc;
  });
}

RQLCLI_API SQLRETURN SQLRowCount(SQLHSTMT hstmt, SQLINTEGER* pcrow) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    // Reports whatever rowCount the last execution left, without checking the statement's state.
    if (pcrow) *pcrow = l.s->rowCount;
    return SQL_SUCCESS;
  });
}

RQLCLI_API SQLRETURN SQLBindCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                                SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    if (icol < 1) return cliFail(s, "07009", kSqlcodeCliError, "column numbers start at 1");
    // Bound buffers are written on every later SQLFetch, so they must stay valid until the column
    // is unbound or rebound.
    if (!rgbValue) {  // a null buffer unbinds the column
      s.cols.erase(icol);
      return SQL_SUCCESS;
    }
    if (cbValueMax < 0) return cliFail(s, "HY090", kSqlcodeCliError, "the buffer length is negative");
    BoundCol b;
    b.ctype = fCType;
    b.buf = rgbValue;
    b.cap = cbValueMax;
    b.len = pcbValue;
    // Binding a column again replaces its earlier binding.
    s.cols[icol] = b;
    return SQL_SUCCESS;
  });
}

RQLCLI_API SQLRETURN SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
                                      SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLUINTEGER cbColDef,
                                      SQLSMALLINT /*ibScale*/, SQLPOINTER rgbValue, SQLINTEGER cbValueMax,
                                      SQLINTEGER* pcbValue) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    if (ipar < 1) return cliFail(s, "07009", kSqlcodeCliError, "parameter numbers start at 1");
    // The scale argument is ignored; the buffer pointers are stored and read when the statement
    // runs.
    if (fParamType != SQL_PARAM_INPUT)
      return cliFail(s, "HY105", kSqlcodeCliError, "only input parameters are supported");
    BoundParam p;
    p.ctype = fCType;
    p.sqltype = fSqlType;
    p.colDef = cbColDef;
    p.buf = rgbValue;
    p.cap = cbValueMax;
    p.len = pcbValue;
    s.params[ipar] = p;
    return SQL_SUCCESS;
  });
}

RQLCLI_API SQLRETURN SQLSetParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fCType, SQLSMALLINT fSqlType,
                                 SQLUINTEGER cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue,
                                 SQLINTEGER* pcbValue) noexcept {
  // Binds as an input parameter with a buffer length of -1.
  return SQLBindParameter(hstmt, ipar, SQL_PARAM_INPUT, fCType, fSqlType, cbColDef, ibScale, rgbValue, -1,
                          pcbValue);
}

RQLCLI_API SQLRETURN SQLFetch(SQLHSTMT hstmt) noexcept {
  StmtLock l = enterStmt(hstmt);
  if (!l) return SQL_INVALID_HANDLE;
  return kmx::guard([&] { return fetch(*l.s, *l.c); }, failedTo(*l.s, "could not fetch: "));
}

RQLCLI_API SQLRETURN SQLGetData(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                                SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    if (!s.result || s.row < 0 || s.row >= PQntuples(s.result.get()))
      return cliFail(s, "24000", -501, "no row is current");
    if (icol < 1 || icol > PQnfields(s.result.get()))
      return cliFail(s, "07009", kSqlcodeCliError, "column " + std::to_string(icol) + " does not exist");
    if (!rgbValue) return cliFail(s, "HY009", kSqlcodeCliError, "no buffer was given");
    // The first call on a column creates its offset entry at 0.
    size_t& off = s.getDataOffset[icol];
    // Only character and binary targets are read in parts; any other type is converted whole on
    // every call.
    bool piecewise = fCType == SQL_C_CHAR || fCType == SQL_C_BINARY;
    // Successive calls on a character or binary column return the following parts.
    if (piecewise && off > 0) {
      int vlen = PQgetlength(s.result.get(), s.row, icol - 1);
      Oid oid = PQftype(s.result.get(), icol - 1);
      const int format = PQfformat(s.result.get(), icol - 1);
      // The total is counted in the units the caller receives: bytea is counted in decoded bytes
      // (the raw length in binary format), doubled for SQL_C_CHAR, so 10 bytes read as characters
      // give a total of 20.
      size_t total =
          oid == kOidBytea
              ? (format == 1
                     ? static_cast<size_t>(vlen)
                     : decodeBytea(PQgetvalue(s.result.get(), s.row, icol - 1), vlen, format).size()) *
                    (fCType == SQL_C_CHAR ? 2 : 1)
              : static_cast<size_t>(vlen);
      if (off >= total) return SQL_NO_DATA_FOUND;
    }
    size_t consumed = 0;
    SQLRETURN rc = fillColumn(s, *l.c, icol, fCType, rgbValue, cbValueMax, pcbValue, off, &consumed);
    // The offset advances by at least 1, so even a call that consumed nothing (a null or empty
    // value) is followed by SQL_NO_DATA_FOUND on the next call.
    if (piecewise) off += consumed > 0 ? consumed : 1;
    return rc;
  });
}

}  // extern "C"
