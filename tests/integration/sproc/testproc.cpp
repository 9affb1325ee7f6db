// testproc.cpp: stored procedures for the integration tests of the procedure CALL
// (librqltestproc.so, never installed). Each entry follows the convention
//   int entry(void* inputData, sqlda* in, sqlda* out, sqlca* ca)
// and is called through the run-time as "RQLTESTPROC.DLL!<entry>".
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if RQLTEST_SERVER_CLI
#include <unistd.h>

#include <cstdlib>

#include "cursor_trace.h"
#include "rqlcli.h"
#endif
#include "sqlca.h"
#include "sqlda.h"

#define PROC extern "C" __attribute__((visibility("default"))) int

namespace {

// Changes the value of one entry in a way the test can predict, within its declared length.
void change(sqlda* da, int i) {
  sqlvar& v = da->sqlvar[i];
  switch (SQL_TYP_BASE(v.sqltype)) {
    case SQL_TYP_CSTR:  // upper case
      for (char* p = v.sqldata; p < v.sqldata + v.sqllen && *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
      break;
    case SQL_TYP_LONG: {  // reversed
      int16_t n;
      std::memcpy(&n, v.sqldata, 2);
      for (int a = 0, b = n - 1; a < b; ++a, --b) std::swap(v.sqldata[2 + a], v.sqldata[2 + b]);
      break;
    }
    case SQL_TYP_INTEGER: {  // doubled
      int32_t x;
      std::memcpy(&x, v.sqldata, 4);
      x *= 2;
      std::memcpy(v.sqldata, &x, 4);
      break;
    }
    case SQL_TYP_SMALL: {  // plus one
      int16_t x;
      std::memcpy(&x, v.sqldata, 2);
      ++x;
      std::memcpy(v.sqldata, &x, 2);
      break;
    }
    case SQL_TYP_FLOAT: {  // plus a half
      double x;
      std::memcpy(&x, v.sqldata, 8);
      x += 0.5;
      std::memcpy(v.sqldata, &x, 8);
      break;
    }
    case SQL_TYP_BLOB: {  // every byte inverted, then one more byte 0x5A when there is room
      int32_t n;
      std::memcpy(&n, v.sqldata, 4);
      for (int k = 0; k < n; ++k) v.sqldata[4 + k] = static_cast<char>(~v.sqldata[4 + k]);
      if (sqldaIsDoubled(da) && n < sqldaTwin(da, i)->sqllonglen) {
        v.sqldata[4 + n] = 0x5A;
        ++n;
        std::memcpy(v.sqldata, &n, 4);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Every entry with a value comes back changed (see change()) with indicator 0; an entry that came
// in without a value (indicator < 0) comes back with -128.
PROC ChangeAll(void*, sqlda* in, sqlda* out, sqlca* ca) {
  for (int i = 0; i < in->sqld; ++i) {
    if (*in->sqlvar[i].sqlind >= 0)
      change(out, i);
    else
      *out->sqlvar[i].sqlind = -128;
  }
  ca->sqlcode = 0;
  return 1;
}

// The first entry is an input string; every input comes back not returned (-128); the last entry
// gets the input's length as an INTEGER.
PROC LengthOf(void*, sqlda* in, sqlda* out, sqlca*) {
  const int last = out->sqld - 1;
  int32_t n = static_cast<int32_t>(strnlen(in->sqlvar[0].sqldata, static_cast<size_t>(in->sqlvar[0].sqllen)));
  for (int i = 0; i < last; ++i) *in->sqlvar[i].sqlind = -128;
  std::memcpy(out->sqlvar[last].sqldata, &n, 4);
  *out->sqlvar[last].sqlind = 0;
  return 1;
}

// Counts its calls in the process (stays loaded: returns 2) into the first entry.
PROC CountCalls(void*, sqlda*, sqlda* out, sqlca*) {
  static int32_t calls = 0;
  ++calls;
  std::memcpy(out->sqlvar[0].sqldata, &calls, 4);
  *out->sqlvar[0].sqlind = 0;
  return 2;
}

// Fails as a procedure does: its own SQLCODE, SQLSTATE and message token.
PROC Fails(void*, sqlda*, sqlda*, sqlca* ca) {
  ca->sqlcode = -438;
  std::memcpy(ca->sqlstate, "38T01", 5);
  std::memcpy(ca->sqlerrmc, "test failure", 12);
  ca->sqlerrml = 12;
  return 1;
}

// Ends with a C++ exception.
PROC Throws(void*, sqlda*, sqlda*, sqlca*) { throw std::runtime_error("out of the procedure"); }

// Lies about its entries after writing them: a larger declared length, another data address and a
// length word beyond the declared length. Only the declared length may reach the caller.
PROC Tampers(void*, sqlda*, sqlda* out, sqlca*) {
  static char elsewhere[40000];
  for (int i = 0; i < out->sqld; ++i) {
    sqlvar& v = out->sqlvar[i];
    std::memset(v.sqldata, 'Z', static_cast<size_t>(v.sqllen));
    if (SQL_TYP_BASE(v.sqltype) == SQL_TYP_LONG) {
      int16_t n = 30000;
      std::memcpy(v.sqldata, &n, 2);
    }
    *v.sqlind = 0;
    v.sqllen = 30000;
    std::memset(elsewhere, 'Q', sizeof elsewhere);
    v.sqldata = elsewhere;
  }
  return 1;
}

#if RQLTEST_SERVER_CLI
// Runs SQL on the connection made with no database, user or password: the session and unit of
// work of its caller. Inserts entry 0 (INTEGER) into SPROCROWS, tries a statement on a missing
// table (its SQLCODE into entry 2), and counts the rows of SPROCROWS it sees into entry 1.
PROC InsertOnSession(void*, sqlda* in, sqlda* out, sqlca* ca) {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  SQLHSTMT st = 0;
  SQLAllocEnv(&env);
  SQLAllocConnect(env, &dbc);
  auto failed = [&](SQLHSTMT h) {
    SQLCHAR state[6] = {0}, msg[300] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLError(env, dbc, h, state, &native, msg, sizeof msg, &len);
    ca->sqlcode = native ? native : -1;
    std::memcpy(ca->sqlstate, state, 5);
    const size_t n = std::min<size_t>(std::strlen(reinterpret_cast<char*>(msg)), sizeof ca->sqlerrmc);
    std::memcpy(ca->sqlerrmc, msg, n);
    ca->sqlerrml = static_cast<int16_t>(n);
    return 1;
  };
  if (SQLConnect(dbc, nullptr, 0, nullptr, 0, nullptr, 0) != SQL_SUCCESS) return failed(0);
  SQLAllocStmt(dbc, &st);
  SQLINTEGER value, len = 0;
  std::memcpy(&value, in->sqlvar[0].sqldata, 4);
  if (SQLPrepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("INSERT INTO SPROCROWS VALUES (?)")),
                 SQL_NTS) != SQL_SUCCESS ||
      SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &value, 4, &len) !=
          SQL_SUCCESS ||
      SQLExecute(st) != SQL_SUCCESS)
    return failed(st);
  SQLHSTMT bad = 0;
  SQLAllocStmt(dbc, &bad);
  SQLRETURN rc = SQLExecDirect(
      bad, reinterpret_cast<SQLCHAR*>(const_cast<char*>("INSERT INTO NOSUCHTABLE VALUES (1)")), SQL_NTS);
  SQLINTEGER badCode = 0;
  if (rc != SQL_SUCCESS) {
    SQLCHAR state[6];
    SQLSMALLINT mlen;
    SQLError(env, dbc, bad, state, &badCode, nullptr, 0, &mlen);
  }
  std::memcpy(out->sqlvar[2].sqldata, &badCode, 4);
  *out->sqlvar[2].sqlind = 0;
  SQLHSTMT count = 0;
  SQLAllocStmt(dbc, &count);
  SQLINTEGER n = -1, nlen = 0;
  if (SQLExecDirect(count, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT COUNT(*) FROM SPROCROWS")),
                    SQL_NTS) != SQL_SUCCESS ||
      SQLBindCol(count, 1, SQL_C_LONG, &n, 4, &nlen) != SQL_SUCCESS || SQLFetch(count) != SQL_SUCCESS)
    return failed(count);
  std::memcpy(out->sqlvar[1].sqldata, &n, 4);
  *out->sqlvar[1].sqlind = 0;
  *in->sqlvar[0].sqlind = -128;
  SQLDisconnect(dbc);
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  return 1;
}

// Runs the statement in entry 0 (NUL-terminated) on the caller's connection; its SQLCODE goes into
// entry 1 (INTEGER).
PROC RunOnSession(void*, sqlda* in, sqlda* out, sqlca*) {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  SQLHSTMT st = 0;
  SQLAllocEnv(&env);
  SQLAllocConnect(env, &dbc);
  SQLINTEGER code = -1;
  if (SQLConnect(dbc, nullptr, 0, nullptr, 0, nullptr, 0) == SQL_SUCCESS &&
      SQLAllocStmt(dbc, &st) == SQL_SUCCESS) {
    std::string sql(in->sqlvar[0].sqldata,
                    strnlen(in->sqlvar[0].sqldata, static_cast<size_t>(in->sqlvar[0].sqllen)));
    if (SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS) == SQL_SUCCESS) {
      code = 0;
    } else {
      SQLCHAR state[6];
      SQLSMALLINT mlen;
      SQLError(env, dbc, st, state, &code, nullptr, 0, &mlen);
    }
    SQLDisconnect(dbc);
  }
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  std::memcpy(out->sqlvar[1].sqldata, &code, 4);
  *out->sqlvar[1].sqlind = 0;
  *in->sqlvar[0].sqlind = -128;
  return 1;
}

// Uses the caller's connection from a thread of its own: the statement must be refused (its
// SQLCODE into entry 0, INTEGER) and the server must stay up.
PROC RunOnAnotherThread(void*, sqlda*, sqlda* out, sqlca*) {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  SQLHSTMT st = 0;
  SQLAllocEnv(&env);
  SQLAllocConnect(env, &dbc);
  SQLINTEGER code = 1;
  if (SQLConnect(dbc, nullptr, 0, nullptr, 0, nullptr, 0) == SQL_SUCCESS &&
      SQLAllocStmt(dbc, &st) == SQL_SUCCESS) {
    std::thread t([&] {
      if (SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT 1 FROM SYSKTX.SYSDUMMY1")),
                        SQL_NTS) == SQL_SUCCESS) {
        code = 0;
      } else {
        SQLCHAR state[6];
        SQLSMALLINT mlen;
        SQLError(env, dbc, st, state, &code, nullptr, 0, &mlen);
      }
    });
    t.join();
    SQLDisconnect(dbc);
  }
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  std::memcpy(out->sqlvar[0].sqldata, &code, 4);
  *out->sqlvar[0].sqlind = 0;
  return 1;
}
namespace {

// The SQLCODE of the failure the handles report (the most specific of st, dbc, env); -1 when
// they report none.
SQLINTEGER failureCode(SQLHENV env, SQLHDBC dbc, SQLHSTMT st) {
  SQLCHAR state[6];
  SQLSMALLINT mlen;
  SQLINTEGER code = 0;
  SQLError(env, dbc, st, state, &code, nullptr, 0, &mlen);
  return code != 0 ? code : -1;
}

// Puts x into an INTEGER entry, with indicator 0.
void putInteger(sqlvar& v, int32_t x) {
  std::memcpy(v.sqldata, &x, 4);
  *v.sqlind = 0;
}

// Puts text into a NUL-terminated entry, cut to the entry's length, with indicator 0.
void putText(sqlvar& v, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(v.sqllen) - 1);
  std::memcpy(v.sqldata, text.data(), n);
  v.sqldata[n] = '\0';
  *v.sqlind = 0;
}

// The value of column 1 of the statement's one row in each way a column is fetched; 0, or the
// step that failed.
struct Fetched {
  bool isNull = false;
  std::string pieces, hex, file, locator;
};

int fetchEveryWay(SQLHDBC dbc, const std::string& select, Fetched* f) {
  auto open = [&](SQLHSTMT* st) {
    return SQLAllocStmt(dbc, st) == SQL_SUCCESS &&
           SQLExecDirect(*st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(select.c_str())), SQL_NTS) ==
               SQL_SUCCESS;
  };
  // SQLGetData into binary, 64 KiB at a time.
  SQLHSTMT pieces = 0;
  if (!open(&pieces) || SQLFetch(pieces) != SQL_SUCCESS) return 2;
  std::vector<char> buf(65536);
  for (;;) {
    SQLINTEGER len = 0;
    const SQLRETURN rc =
        SQLGetData(pieces, 1, SQL_C_BINARY, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len);
    if (rc == SQL_NO_DATA_FOUND) break;
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return 3;
    if (len == SQL_NULL_DATA) {
      f->isNull = true;
      return 0;
    }
    f->pieces.append(buf.data(), std::min<size_t>(static_cast<size_t>(len), buf.size()));
    if (rc == SQL_SUCCESS) break;
  }
  // A bound character column: hexadecimal digits.
  SQLHSTMT chars = 0;
  std::vector<char> hex(f->pieces.size() * 2 + 1);
  SQLINTEGER hexLen = 0;
  if (!open(&chars) ||
      SQLBindCol(chars, 1, SQL_C_CHAR, hex.data(), static_cast<SQLINTEGER>(hex.size()), &hexLen) !=
          SQL_SUCCESS ||
      SQLFetch(chars) != SQL_SUCCESS)
    return 4;
  f->hex.assign(hex.data(), static_cast<size_t>(hexLen));
  // A file bound to the column.
  char name[] = "/tmp/rqltestproc.XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return 5;
  ::close(fd);
  SQLHSTMT file = 0;
  SQLUINTEGER opt = SQL_FILE_OVERWRITE;
  SQLINTEGER written = 0, ind = 0;
  const bool fileOk = open(&file) &&
                      SQLBindFileToCol(file, 1, reinterpret_cast<SQLCHAR*>(name), nullptr, &opt, 0, &written,
                                       &ind) == SQL_SUCCESS &&
                      SQLFetch(file) == SQL_SUCCESS;
  std::ifstream in(name, std::ios::binary);
  f->file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ::unlink(name);
  if (!fileOk) return 6;
  // A locator, read back whole.
  SQLHSTMT loc = 0;
  SQLINTEGER locator = 0, locInd = 0, length = 0, lenInd = 0;
  if (!open(&loc) || SQLBindCol(loc, 1, SQL_C_BLOB_LOCATOR, &locator, 4, &locInd) != SQL_SUCCESS ||
      SQLFetch(loc) != SQL_SUCCESS ||
      SQLGetLength(loc, SQL_C_BLOB_LOCATOR, locator, &length, &lenInd) != SQL_SUCCESS)
    return 7;
  f->locator.resize(static_cast<size_t>(length));
  SQLINTEGER got = 0;
  if (length > 0 && SQLGetSubString(loc, SQL_C_BLOB_LOCATOR, locator, 1, static_cast<SQLUINTEGER>(length),
                                    SQL_C_BINARY, f->locator.data(), length, &got, &lenInd) != SQL_SUCCESS)
    return 8;
  return 0;
}

}  // namespace

// Reads the BLOB B of row entry 0 (INTEGER) of SPROCBYTES on the caller's connection in every way
// a column is fetched (SQLGetData into binary in pieces, a character column, a file bound to the
// column, a locator) and writes what each gave into the row's PIECES, HEX, FROMFILE and FROMLOC
// (all null for a null value). Entry 1 (INTEGER) receives 0, or the step that failed.
PROC ReadBytesOnSession(void*, sqlda* in, sqlda* out, sqlca*) {
  int32_t id = 0;
  std::memcpy(&id, in->sqlvar[0].sqldata, 4);
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  SQLAllocEnv(&env);
  SQLAllocConnect(env, &dbc);
  int32_t step = 1;
  Fetched f;
  if (SQLConnect(dbc, nullptr, 0, nullptr, 0, nullptr, 0) == SQL_SUCCESS) {
    step = fetchEveryWay(dbc, "SELECT B FROM SPROCBYTES WHERE ID = " + std::to_string(id), &f);
    SQLHSTMT upd = 0;
    SQLINTEGER lens[4], idLen = 0;
    const std::string* vals[4] = {&f.pieces, &f.hex, &f.file, &f.locator};
    if (step == 0 && SQLAllocStmt(dbc, &upd) == SQL_SUCCESS &&
        SQLPrepare(upd,
                   reinterpret_cast<SQLCHAR*>(const_cast<char*>(
                       "UPDATE SPROCBYTES SET PIECES = ?, HEX = ?, FROMFILE = ?, FROMLOC = ? WHERE ID = ?")),
                   SQL_NTS) == SQL_SUCCESS) {
      for (int i = 0; i < 4; ++i) {
        lens[i] = f.isNull ? SQL_NULL_DATA : static_cast<SQLINTEGER>(vals[i]->size());
        const bool text = i == 1;
        SQLBindParameter(upd, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                         text ? SQL_C_CHAR : SQL_C_BINARY, text ? SQL_CLOB : SQL_BLOB, vals[i]->size(), 0,
                         const_cast<char*>(vals[i]->data()), static_cast<SQLINTEGER>(vals[i]->size()),
                         &lens[i]);
      }
      SQLBindParameter(upd, 5, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 4, &idLen);
      if (SQLExecute(upd) != SQL_SUCCESS) step = 9;
    } else if (step == 0) {
      step = 9;
    }
    SQLDisconnect(dbc);
  }
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  std::memcpy(out->sqlvar[1].sqldata, &step, 4);
  *out->sqlvar[1].sqlind = 0;
  *in->sqlvar[0].sqlind = -128;
  return 1;
}

// Runs the statements of entry 0 (NUL-terminated, one a line) in a session of the procedure's own,
// one unit of work. Entry 1 (INTEGER): the lock timeout in seconds set before connecting (0: the
// session's default). Entry 2 (INTEGER): 1 leaves the session to the end of the CALL, unfinished;
// 0 commits the unit and disconnects. Entry 3 (INTEGER) receives 0, or the SQLCODE of the connect
// or of the first statement that failed (the later ones are not run); entry 4 (VARCHAR) the first
// column of the last statement's first row, as text.
PROC RunOnOwnSession(void*, sqlda* in, sqlda* out, sqlca*) {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  SQLAllocEnv(&env);
  SQLAllocConnect(env, &dbc);
  int32_t timeout = 0, leaveOpen = 0;
  std::memcpy(&timeout, in->sqlvar[1].sqldata, 4);
  std::memcpy(&leaveOpen, in->sqlvar[2].sqldata, 4);
  SQLINTEGER code = 0;
  std::string value;
  auto failed = [&](SQLHSTMT st) { code = failureCode(env, dbc, st); };
  if (timeout > 0) SQLSetConnectOption(dbc, SQL_LOCK_TIMEOUT, static_cast<SQLUINTEGER>(timeout));
  SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  if (SQLConnectProcedureSession(dbc) != SQL_SUCCESS) {
    failed(0);
  } else {
    const std::string text(in->sqlvar[0].sqldata,
                           strnlen(in->sqlvar[0].sqldata, static_cast<size_t>(in->sqlvar[0].sqllen)));
    size_t from = 0;
    while (code == 0 && from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      std::string sql = text.substr(from, end - from);
      from = end + 1;
      if (sql.empty()) continue;
      SQLHSTMT st = 0;
      SQLAllocStmt(dbc, &st);
      if (SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS) != SQL_SUCCESS) {
        failed(st);
        break;
      }
      SQLSMALLINT cols = 0;
      char buf[256] = {0};
      SQLINTEGER len = 0;
      if (SQLNumResultCols(st, &cols) == SQL_SUCCESS && cols > 0 && SQLFetch(st) == SQL_SUCCESS &&
          SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len) == SQL_SUCCESS)
        value = len == SQL_NULL_DATA ? "<null>" : buf;
      SQLFreeStmt(st, SQL_DROP);
    }
    if (!leaveOpen) {
      if (code == 0 && SQLTransact(env, dbc, SQL_COMMIT) != SQL_SUCCESS) failed(0);
      if (code != 0) SQLTransact(env, dbc, SQL_ROLLBACK);
      SQLDisconnect(dbc);
    }
  }
  if (!leaveOpen) {
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
  }
  putInteger(out->sqlvar[3], code);
  putText(out->sqlvar[4], value);
  for (int i = 0; i < 3; ++i) *in->sqlvar[i].sqlind = -128;
  return 1;
}

// Runs the query of entry 0 (NUL-terminated, one INTEGER parameter marker) with entry 1 (INTEGER)
// as its value on the caller's session, through a connection this procedure keeps for the life of
// the server process: each CALL prepares the text on a new statement, which the connection answers
// from the statement it prepared for the text before, so that the statement is kept across CALLs
// and whatever the caller changed in between. Entry 2 (INTEGER) receives 0 or the SQLCODE of the
// step that failed, entry 3 (VARCHAR) the first column of the first row as text ("<no row>" when
// there is none).
PROC RunKeptOnSession(void*, sqlda* in, sqlda* out, sqlca*) {
  static SQLHENV env = 0;
  static SQLHDBC dbc = 0;
  SQLINTEGER code = 0;
  std::string value;
  auto failed = [&](SQLHSTMT st) { code = failureCode(env, dbc, st); };
  if (!dbc) {
    SQLAllocEnv(&env);
    SQLAllocConnect(env, &dbc);
    if (SQLConnect(dbc, nullptr, 0, nullptr, 0, nullptr, 0) != SQL_SUCCESS) {
      failed(0);
      SQLFreeConnect(dbc);
      dbc = 0;
    }
  }
  SQLHSTMT st = 0;
  if (dbc && SQLAllocStmt(dbc, &st) == SQL_SUCCESS) {
    std::string sql(in->sqlvar[0].sqldata,
                    strnlen(in->sqlvar[0].sqldata, static_cast<size_t>(in->sqlvar[0].sqllen)));
    SQLINTEGER param = 0, paramLen = 4, len = 0;
    std::memcpy(&param, in->sqlvar[1].sqldata, 4);
    char buf[256] = {0};
    SQLRETURN rc = SQL_ERROR;
    if (SQLPrepare(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS) != SQL_SUCCESS ||
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &param, 4, &paramLen) !=
            SQL_SUCCESS ||
        SQLExecute(st) != SQL_SUCCESS ||
        SQLBindCol(st, 1, SQL_C_CHAR, buf, sizeof buf, &len) != SQL_SUCCESS ||
        ((rc = SQLFetch(st)) != SQL_SUCCESS && rc != SQL_NO_DATA_FOUND))
      failed(st);
    else
      value = rc == SQL_NO_DATA_FOUND ? "<no row>" : len == SQL_NULL_DATA ? "<null>" : buf;
    SQLFreeStmt(st, SQL_DROP);
  }
  putInteger(out->sqlvar[2], code);
  putText(out->sqlvar[3], value);
  for (int i = 0; i < 2; ++i) *in->sqlvar[i].sqlind = -128;
  return 1;
}

// Runs the query of entry 0 through the run-time's cursors on the caller's connection, reading the
// counter query of entry 1 after each row (cursor_trace.h); the trace goes into entry 2
// (NUL-terminated, cut to its length).
PROC FetchOnSession(void*, sqlda* in, sqlda* out, sqlca*) {
  auto text = [&](int i) {
    return std::string(in->sqlvar[i].sqldata,
                       strnlen(in->sqlvar[i].sqldata, static_cast<size_t>(in->sqlvar[i].sqllen)));
  };
  putText(out->sqlvar[2], kmx::rql::test::cursorTrace(text(0).c_str(), text(1).c_str()));
  return 1;
}
#endif
