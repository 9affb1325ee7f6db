// locator.cpp: large-object locators (the values they stand for live on the connection) and
// file binding (a column written to a file at fetch, a parameter read from one at execute), with
// their functions SQLBindFileToCol, SQLBindFileToParam, SQLGetLength and SQLGetSubString.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli_int.h"
#include "kmxapi.h"
#include "sqlcode.h"
#include "userfile.h"

namespace kmx::rql::cli {

// The three locator C types all pass this check, but SQLGetSubString can only create new BLOB or
// CLOB locators as its target.
bool isLocatorType(SQLSMALLINT ctype) {
  return ctype == SQL_C_BLOB_LOCATOR || ctype == SQL_C_CLOB_LOCATOR || ctype == SQL_C_DBCLOB_LOCATOR;
}

// Always returns the result of cliFail, so callers can return it directly; the message names the
// locator number with SQLSTATE 0F001 and SQLCODE -423.
SQLRETURN invalidLocator(Object& o, SQLINTEGER loc) {
  return cliFail(o, "0F001", -423, "the locator " + std::to_string(loc) + " is not valid");
}

namespace {

// The value a locator of a locator C type stands for; null, with a diag on o, when the
// C type is no locator type or the locator is not valid.
const std::string* locatorValue(Object& o, Connection& c, SQLSMALLINT ctype, SQLINTEGER loc) {
  // The C type is checked before the lookup, so a wrong type is reported as HY003 even when the
  // locator number exists.
  if (!isLocatorType(ctype)) {
    cliFail(o, "HY003", kSqlcodeCliError, "the C type " + std::to_string(ctype) + " is no locator");
    return nullptr;
  }
  auto it = c.locators.find(loc);
  if (it == c.locators.end()) {
    invalidLocator(o, loc);
    return nullptr;
  }
  // The value itself stays in the connection's map; callers read it through this pointer and copy
  // only the bytes they need.
  return &it->second;
}

}  // namespace

// Writes a column value into the file bound to it.
SQLRETURN writeBoundFile(Statement& s, const BoundCol& b, const char* value, int len, bool isNull, Oid oid,
                         int format) {
  // A NULL value opens no file, so an existing file is left untouched; the indicator gets -1 and
  // the length gets 0.
  if (isNull) {
    if (b.indicator) *b.indicator = SQL_NULL_DATA;
    if (b.stringLength) *b.stringLength = 0;
    return SQL_SUCCESS;
  }
  std::string name = fileNameOf(b.fileName, b.fileNameLength, b.maxFileNameLength);
  // The options are read through the stored pointer at each fetch, so a value the caller changes
  // after binding takes effect at the next fetch.
  SQLUINTEGER opt = b.fileOptions ? *b.fileOptions : SQL_FILE_OVERWRITE;
  // A symbolic link in the file's place is not followed (it could lead anywhere), and only a
  // regular file is written (a FIFO would hold the call).
  int flags = O_WRONLY | O_CREAT;
  // The bits are tested in order: CREATE wins over APPEND, and anything else truncates. For
  // example, 8 adds O_EXCL, so the open fails when the file exists, and 32 appends.
  if (opt & SQL_FILE_CREATE)
    flags |= O_EXCL;
  else if (opt & SQL_FILE_APPEND)
    flags |= O_APPEND;
  else
    flags |= O_TRUNC;
  // A bytea column is decoded into its raw bytes first; any other type is written as the len bytes
  // the server sent.
  std::string bytes =
      oid == kOidBytea ? decodeBytea(value, len, format) : std::string(value, static_cast<size_t>(len));
  // An empty name never reaches open; it is reported as ENOENT instead.
  int fd = name.empty() ? -1 : kmx::os::openRegularFile(name, flags, 0666);
  if (fd < 0) {
    // errno is read at once, before building the message can change it.
    int err = name.empty() ? ENOENT : errno;
    return cliFail(s, "428A1", -452,
                   "could not open the file \"" + name + "\" bound to a column: " + std::strerror(err));
  }
  // write may store fewer bytes than asked, so the loop goes on from the offset it reached. EINTR
  // retries, and a zero result or any other error ends the loop early.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  int err = errno;
  bool closed = ::close(fd) == 0;
  // A failed close also fails the fetch. The file keeps whatever was written before the failure.
  if (done < bytes.size() || !closed)
    return cliFail(s, "428A1", -452, "could not write the file \"" + name + "\": " + std::strerror(err));
  // Both outputs get the byte count: a 10-byte value sets each to 10.
  if (b.stringLength) *b.stringLength = static_cast<SQLINTEGER>(bytes.size());
  if (b.indicator) *b.indicator = static_cast<SQLINTEGER>(bytes.size());
  return SQL_SUCCESS;
}

// Hands out the counter's current value and then advances it; a counter that falls to 0 or below
// starts again at 1. The assignment replaces any value already stored under that id.
SQLINTEGER newLocator(Connection& c, std::string value) {
  SQLINTEGER id = c.nextLocator++;
  if (c.nextLocator <= 0) c.nextLocator = 1;
  c.locators[id] = std::move(value);
  return id;
}

}  // namespace kmx::rql::cli

using namespace kmx::rql::cli;
using kmx::rql::kSqlcodeCliError;

// ---- file binding and locators ----

extern "C" {

// Stores pointers to the caller's buffers, not their contents, so these buffers must stay valid
// until the fetches that read them.
RQLCLI_API SQLRETURN SQLBindFileToCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* fileName,
                                      SQLSMALLINT* fileNameLength, SQLUINTEGER* fileOptions,
                                      SQLSMALLINT maxFileNameLength, SQLINTEGER* stringLength,
                                      SQLINTEGER* indicator) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    // Column numbers are 1-based, so column 0 is refused.
    if (icol < 1) return cliFail(s, "07009", kSqlcodeCliError, "column numbers start at 1");
    if (!fileName || !fileOptions)
      return cliFail(s, "HY009", kSqlcodeCliError, "a file name buffer and file options are needed");
    SQLUINTEGER opt = *fileOptions;
    // Only one single option value is accepted here, so a combination such as 8|32 is refused at
    // bind time.
    if (opt != SQL_FILE_CREATE && opt != SQL_FILE_OVERWRITE && opt != SQL_FILE_APPEND)
      return cliFail(s, "HY009", kSqlcodeCliError,
                     "file option " + std::to_string(opt) + " is not valid here");
    BoundCol b;
    b.toFile = true;
    b.fileName = fileName;
    b.fileNameLength = fileNameLength;
    b.fileOptions = fileOptions;
    b.maxFileNameLength = maxFileNameLength;
    b.stringLength = stringLength;
    b.indicator = indicator;
    // Replaces any earlier binding of the same column number.
    s.cols[icol] = b;
    return SQL_SUCCESS;
  });
}

RQLCLI_API SQLRETURN SQLBindFileToParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fSqlType,
                                        SQLCHAR* fileName, SQLSMALLINT* fileNameLength,
                                        SQLUINTEGER* fileOptions, SQLSMALLINT maxFileNameLength,
                                        SQLINTEGER* indicator) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    if (ipar < 1) return cliFail(s, "07009", kSqlcodeCliError, "parameter numbers start at 1");
    if (!fileName || !fileOptions)
      return cliFail(s, "HY009", kSqlcodeCliError, "a file name buffer and file options are needed");
    // Only the option's value is checked; unlike a column binding, the pointer itself is not
    // stored.
    if (*fileOptions != SQL_FILE_READ)
      return cliFail(s, "HY009", kSqlcodeCliError, "a parameter file is only read (file option 2)");
    BoundParam p;
    p.fromFile = true;
    p.sqltype = fSqlType;
    p.fileName = fileName;
    p.fileNameLength = fileNameLength;
    p.maxFileNameLength = maxFileNameLength;
    p.indicator = indicator;
    s.params[ipar] = p;
    return SQL_SUCCESS;
  });
}

// The length is the byte size of the value stored on the connection; the indicator is 0 because a
// stored locator value is never NULL.
RQLCLI_API SQLRETURN SQLGetLength(SQLHSTMT hstmt, SQLSMALLINT locatorCType, SQLINTEGER locator,
                                  SQLINTEGER* stringLength, SQLINTEGER* indicatorValue) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    const std::string* v = locatorValue(s, *l.c, locatorCType, locator);
    if (!v) return SQL_ERROR;
    if (stringLength) *stringLength = static_cast<SQLINTEGER>(v->size());
    if (indicatorValue) *indicatorValue = 0;
    return SQL_SUCCESS;
  });
}

RQLCLI_API SQLRETURN SQLGetSubString(SQLHSTMT hstmt, SQLSMALLINT locatorCType, SQLINTEGER sourceLocator,
                                     SQLUINTEGER fromPosition, SQLUINTEGER forLength, SQLSMALLINT targetCType,
                                     SQLPOINTER rgbValue, SQLINTEGER bufferLength, SQLINTEGER* stringLength,
                                     SQLINTEGER* indicatorValue) noexcept {
  return onStmt(hstmt, [&](StmtLock& l) -> SQLRETURN {
    Statement& s = *l.s;
    const std::string* source = locatorValue(s, *l.c, locatorCType, sourceLocator);
    if (!source) return SQL_ERROR;
    const std::string& v = *source;
    // A start one past the end is allowed and yields an empty substring. For a 5-byte value,
    // position 6 gives from=5 and n=0, while positions 0 and 7 fail with 22011.
    if (fromPosition < 1 || fromPosition > v.size() + 1)
      return cliFail(s, "22011", -138,
                     "the start position " + std::to_string(fromPosition) + " lies outside the value of " +
                         std::to_string(v.size()) + " bytes");
    size_t from = fromPosition - 1;
    // The length is clamped to what remains: for a 10-byte value, position 4 and forLength 100
    // give from=3 and n=7.
    size_t n = std::min<size_t>(forLength, v.size() - from);
    if (indicatorValue) *indicatorValue = 0;
    // The substring becomes a new locator on the same connection. Only its 4-byte id goes into
    // rgbValue, and bufferLength is not consulted.
    if (targetCType == SQL_C_BLOB_LOCATOR || targetCType == SQL_C_CLOB_LOCATOR) {
      if (!rgbValue) return cliFail(s, "HY009", kSqlcodeCliError, "no buffer was given");
      SQLINTEGER loc = newLocator(*l.c, v.substr(from, n));
      std::memcpy(rgbValue, &loc, sizeof loc);
      if (stringLength) *stringLength = sizeof loc;
      return SQL_SUCCESS;
    }
    if (targetCType != SQL_C_BINARY && targetCType != SQL_C_CHAR)
      return cliFail(s, "HY003", kSqlcodeCliError,
                     "the target C type " + std::to_string(targetCType) + " is not supported");
    // A bufferLength of 0 or less leaves no room, and a CHAR target keeps one byte for the NUL.
    // For example, bufferLength 5 with n=7 copies 4 bytes, puts the NUL at index 4 and returns
    // 01004.
    size_t room = bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
    if (targetCType == SQL_C_CHAR && room > 0) --room;
    size_t copy = std::min(n, room);
    if (rgbValue && copy) std::memcpy(rgbValue, v.data() + from, copy);
    if (rgbValue && targetCType == SQL_C_CHAR && bufferLength > 0) static_cast<char*>(rgbValue)[copy] = '\0';
    // The full substring length is reported even when fewer bytes were copied, so the caller can
    // size a larger buffer.
    if (stringLength) *stringLength = static_cast<SQLINTEGER>(n);
    if (copy < n) {
      s.addDiag("01004", 0, kmx::rql::formatMessage(0, "the value was truncated to fit the buffer", "01004"));
      return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
  });
}

}  // extern "C"
