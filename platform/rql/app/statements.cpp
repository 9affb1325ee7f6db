// statements.cpp: static statements with host variables (rqlaExecute), EXECUTE IMMEDIATE and
// DESCRIBE, over the thread's connection. Host variables are the entries of descriptor areas;
// nothing is read or written beyond an entry's declared length.
//
// Divided into: binding input entries; writing a column into an output entry; the entry points.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app_int.h"
#include "userfile.h"

namespace kmx::rql::app {

int grantPackage(const std::string& sql, sqlca* ca);  // packages.cpp

namespace {

SQLCHAR* sqlText(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }

// ---- large-object file references ----

// The file name of a file reference.
std::string fileName(const sqlfile& f) {
  // Takes at most the 255 bytes of name and at most name_length of them, then stops at the first
  // NUL inside that span. For example, name_length 300 reads 255 bytes, and name_length 10 with a
  // NUL at byte 6 gives a 6-character name.
  return std::string(f.name, strnlen(f.name, std::min<size_t>(f.name_length, sizeof f.name)));
}

int fileFailed(sqlca* ca, const std::string& name, int err) {
  // The name and the strerror text are joined by the byte 0xFF, which sqlaintp splits into the
  // tokens &1 and &2 of the -452 message.
  return fail(ca, -452, "428A1", name + "\xff" + std::strerror(err));
}

// The file reference of entry i, or null (with -804 or -822 in ca) when it has none.
sqlfile* fileRef(sqlda* da, int i, sqlca* ca) {
  // Callers that get null return ca->sqlcode, which has already been set here.
  sqlvar& v = da->sqlvar[i];
  if (!v.sqldata) {
    fail(ca, -822, "51004", "entry " + std::to_string(i));
    return nullptr;
  }
  // The declared length must hold a whole sqlfile, so the cast below never reaches beyond the
  // entry's declared bytes.
  if (v.sqllen < static_cast<int16_t>(sizeof(sqlfile))) {
    fail(ca, -804, "07002", "file reference entry " + std::to_string(i));
    return nullptr;
  }
  return reinterpret_cast<sqlfile*>(v.sqldata);
}

// Reads the file of an input file reference into *bytes. Returns 0 or the SQLCODE.
int readFileRef(const sqlfile& f, std::string* bytes, sqlca* ca) {
  const std::string name = fileName(f);
  // The option must equal SQL_FILE_READ exactly; a combination that includes other bits also fails
  // with -804.
  if (f.file_options != SQL_FILE_READ)
    return fail(ca, -804, "07002", "file option " + std::to_string(f.file_options) + " of an input");
  // An empty name is never opened and is reported as ENOENT.
  const int fd = name.empty() ? -1 : kmx::os::openRegularFile(name, O_RDONLY);
  if (fd < 0) return fileFailed(ca, name, name.empty() ? ENOENT : errno);
  char buf[65536];
  // Reads in 64 KiB pieces and retries a read that EINTR interrupted; a read of 0 bytes is the end
  // of the file.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Caps the content at 0x7fffffff bytes so that its length fits the SQLINTEGER that bindEntry
    // binds; a larger file fails with EFBIG.
    if (n < 0 || bytes->size() + static_cast<size_t>(n) > 0x7fffffffu) {
      // errno is taken before close() so that close cannot overwrite it.
      const int err = n < 0 ? errno : EFBIG;
      ::close(fd);
      return fileFailed(ca, name, err);
    }
    if (n == 0) break;
    bytes->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// Writes bytes into the file of an output file reference by its option. Returns 0 or the SQLCODE.
int writeFileRef(sqlfile& f, const std::string& bytes, sqlca* ca) {
  const std::string name = fileName(f);
  // O_CREAT is always set; CREATE adds O_EXCL, OVERWRITE adds O_TRUNC and APPEND adds O_APPEND.
  // Any other value, including a combination, fails before any file is touched.
  int flags = O_WRONLY | O_CREAT;
  if (f.file_options == SQL_FILE_CREATE)
    flags |= O_EXCL;
  else if (f.file_options == SQL_FILE_OVERWRITE)
    flags |= O_TRUNC;
  else if (f.file_options == SQL_FILE_APPEND)
    flags |= O_APPEND;
  else
    return fail(ca, -804, "07002", "file option " + std::to_string(f.file_options) + " of an output");
  const int fd = name.empty() ? -1 : kmx::os::openRegularFile(name, flags, 0600);
  if (fd < 0) return fileFailed(ca, name, name.empty() ? ENOENT : errno);
  size_t done = 0;
  // Repeats short writes until every byte is written, and retries on EINTR; a write that returns 0
  // or fails ends the loop.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // A short write with errno at 0 is reported as ENOSPC.
  const int err = done < bytes.size() ? (errno ? errno : ENOSPC) : 0;
  // A failed close counts as a failure even when every write succeeded.
  const bool closed = ::close(fd) == 0;
  if (err || !closed) {
    const int why = err ? err : errno;
    // Only an O_EXCL open surely made a new file, so only then is the file removed. With OVERWRITE
    // or APPEND the file may have existed before this call.
    if (flags & O_EXCL) ::unlink(name.c_str());  // a file this call made and could not fill
    return fileFailed(ca, name, why);
  }
  // data_length is set only after the whole content is written and the file is closed.
  f.data_length = static_cast<uint32_t>(bytes.size());
  return 0;
}

// The whole value of column col of h's current row as bytes; *isNull for a null value.
int wholeColumn(SQLHSTMT h, SQLUSMALLINT col, std::string* bytes, bool* isNull, sqlca* ca) {
  // Gets the value in 64 KiB pieces. SQL_SUCCESS_WITH_INFO means more bytes remain, so the loop
  // continues; SQL_SUCCESS marks the last piece.
  std::vector<char> buf(65536);
  *isNull = false;
  for (;;) {
    SQLINTEGER got = 0;
    const SQLRETURN rc =
        SQLGetData(h, col, SQL_C_BINARY, buf.data(), static_cast<SQLINTEGER>(buf.size()), &got);
    if (rc == SQL_NO_DATA_FOUND) return 0;
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return fromCli(ca, rc, h);
    if (got == SQL_NULL_DATA) {
      *isNull = true;
      return 0;
    }
    // got can give the whole remaining length, which may be larger than the buffer, so at most
    // buf.size() bytes are appended. For a 150000-byte value the pieces are 65536, 65536 and 18928
    // bytes.
    bytes->append(buf.data(),
                  std::min<size_t>(static_cast<size_t>(std::max<SQLINTEGER>(got, 0)), buf.size()));
    if (rc == SQL_SUCCESS) return 0;
  }
}

// ---- binding input entries ----

// Binds entry i of in as parameter i + 1; lens[i] and files[i] (the content of a file reference)
// must live until the statement has run. Returns 0, or the SQLCODE of an entry that cannot be
// passed.
int bindEntry(SQLHSTMT h, sqlda* in, int i, std::vector<SQLINTEGER>& lens, std::vector<std::string>& files,
              sqlca* ca) {
  sqlvar& v = in->sqlvar[i];
  const SQLUSMALLINT par = static_cast<SQLUSMALLINT>(i + 1);
  // An entry without an indicator always passes its value.
  const int16_t ind = v.sqlind ? *v.sqlind : 0;
  SQLINTEGER& len = lens[static_cast<size_t>(i)];
  // A null parameter still needs a buffer address. A static buffer outlives the call until
  // SQLExecute runs.
  static char none = 0;
  // A negative indicator binds a null VARCHAR whatever the entry's type is; its sqldata is not
  // looked at, and may be null.
  if (ind < 0) {
    len = SQL_NULL_DATA;
    return fromCli(
        ca, SQLBindParameter(h, par, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, &none, 1, &len), h);
  }
  if (!v.sqldata) return fail(ca, -822, "51004", "entry " + std::to_string(i));
  SQLSMALLINT ctype = SQL_C_CHAR, stype = SQL_VARCHAR;
  char* data = v.sqldata;
  // By default the buffer length given to the CLI is the declared sqllen.
  SQLINTEGER cap = v.sqllen;
  switch (SQL_TYP_BASE(v.sqltype)) {
    case SQL_TYP_CSTR:
      // The length runs up to the first NUL within sqllen bytes; a negative sqllen counts as 0.
      len = static_cast<SQLINTEGER>(strnlen(v.sqldata, static_cast<size_t>(std::max<int16_t>(v.sqllen, 0))));
      break;
    case SQL_TYP_CHAR:
    case SQL_TYP_DATE:
    case SQL_TYP_TIME:
    case SQL_TYP_STAMP:
      // A fixed-length value passes all sqllen bytes. Date, time and timestamp entries are passed
      // as character text.
      len = std::max<int16_t>(v.sqllen, 0);
      stype = SQL_CHAR;
      break;
    case SQL_TYP_VARCHAR:
    case SQL_TYP_LONG: {
      int16_t n;
      // memcpy reads the prefix because sqldata need not be aligned. The clamp keeps the length
      // within sqllen: a prefix of 500 with sqllen 100 passes 100 bytes, and a negative prefix
      // passes 0.
      std::memcpy(&n, v.sqldata, 2);
      len = std::clamp<SQLINTEGER>(n, 0, std::max<int16_t>(v.sqllen, 0));
      // The data starts after the 2-byte prefix, and cap stays sqllen.
      data += 2;
      break;
    }
    case SQL_TYP_INTEGER:
      // Numeric entries bind their fixed C size whatever sqllen says.
      ctype = SQL_C_LONG, stype = SQL_INTEGER, cap = 4, len = 4;
      break;
    case SQL_TYP_SMALL:
      ctype = SQL_C_SHORT, stype = SQL_SMALLINT, cap = 2, len = 2;
      break;
    case SQL_TYP_FLOAT:
      // Only sqllen 4 is REAL; any other sqllen binds an 8-byte DOUBLE.
      if (v.sqllen == 4)
        ctype = SQL_C_FLOAT, stype = SQL_REAL, cap = 4, len = 4;
      else
        ctype = SQL_C_DOUBLE, stype = SQL_DOUBLE, cap = 8, len = 8;
      break;
    case SQL_TYP_BLOB:
    case SQL_TYP_CLOB: {
      // Only a doubled area has the twin whose sqllonglen gives the declared length.
      if (!sqldaIsDoubled(in)) return fail(ca, -804, "07002", "large object entry " + std::to_string(i));
      int32_t n;
      std::memcpy(&n, v.sqldata, 4);
      // For example, sqllonglen 1000 with a prefix of 1500 passes 1000 bytes that start after the
      // 4-byte prefix.
      cap = std::max<int32_t>(sqldaTwin(in, i)->sqllonglen, 0);
      len = std::clamp<SQLINTEGER>(n, 0, cap);
      data += 4;
      ctype = SQL_C_BINARY, stype = SQL_TYP_BASE(v.sqltype) == SQL_TYP_BLOB ? SQL_BLOB : SQL_CLOB;
      break;
    }
    case SQL_TYP_BLOB_FILE:
    case SQL_TYP_CLOB_FILE: {
      const sqlfile* f = fileRef(in, i, ca);
      std::string& bytes = files[static_cast<size_t>(i)];
      // fileRef or readFileRef has already set the SQLCODE in ca.
      if (!f || readFileRef(*f, &bytes, ca) != 0) return ca->sqlcode;
      // data points into files[i], which the caller keeps alive until SQLExecute; this is why
      // files is passed in.
      data = bytes.data();
      cap = len = static_cast<SQLINTEGER>(bytes.size());
      ctype = SQL_C_BINARY, stype = SQL_TYP_BASE(v.sqltype) == SQL_TYP_BLOB_FILE ? SQL_BLOB : SQL_CLOB;
      break;
    }
    default:
      return fail(ca, -804, "07002", "entry " + std::to_string(i) + " type " + std::to_string(v.sqltype));
  }
  // A value of length 0 still declares a column size of 1.
  return fromCli(ca,
                 SQLBindParameter(h, par, SQL_PARAM_INPUT, ctype, stype,
                                  static_cast<SQLUINTEGER>(std::max(len, 1)), 0, data, cap, &len),
                 h);
}

// ---- writing a column into an output entry ----

// Writes column col of the current row into entry i of out. Returns 0 or the SQLCODE.
int fetchInto(SQLHSTMT h, SQLUSMALLINT col, sqlda* out, int i, sqlca* ca) {
  sqlvar& v = out->sqlvar[i];
  // This check comes before the null test, so even an entry that receives a null value needs a
  // data address.
  if (!v.sqldata) return fail(ca, -822, "51004", "entry " + std::to_string(i));
  SQLINTEGER got = 0;
  SQLRETURN rc;
  // A negative sqllen counts as 0 for every character type.
  const int16_t sqllen = std::max<int16_t>(v.sqllen, 0);
  int16_t ind = 0;
  switch (SQL_TYP_BASE(v.sqltype)) {
    case SQL_TYP_CSTR:
    case SQL_TYP_CHAR:
    case SQL_TYP_DATE:
    case SQL_TYP_TIME:
    case SQL_TYP_STAMP:
    case SQL_TYP_VARCHAR:
    case SQL_TYP_LONG: {
      // One byte more than sqllen leaves room for the NUL that the CLI appends to SQL_C_CHAR data.
      std::vector<char> tmp(static_cast<size_t>(sqllen) + 1);
      rc = SQLGetData(h, col, SQL_C_CHAR, tmp.data(), static_cast<SQLINTEGER>(tmp.size()), &got);
      if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return fromCli(ca, rc, h);
      if (got == SQL_NULL_DATA) break;
      // got is the value's full length. For 40 characters in a CHAR entry of sqllen 10, tmp has 11
      // bytes, full is 40, n is 10 and the indicator becomes 40.
      const size_t full = static_cast<size_t>(std::max<SQLINTEGER>(got, 0));
      const int base = SQL_TYP_BASE(v.sqltype);
      // Room for characters: a NUL-terminated string keeps one byte for its NUL.
      const size_t room = base == SQL_TYP_CSTR ? (sqllen > 0 ? static_cast<size_t>(sqllen) - 1 : 0)
                                               : static_cast<size_t>(sqllen);
      const size_t n = std::min({full, room, tmp.size() - 1});
      // A truncated value's indicator is its full length, capped at 32767 to fit 16 bits.
      if (full > room) ind = static_cast<int16_t>(std::min<size_t>(full, 32767));
      if (base == SQL_TYP_VARCHAR || base == SQL_TYP_LONG) {
        const int16_t n16 = static_cast<int16_t>(n);
        // The 2-byte length prefix comes first, then n characters, so up to sqllen + 2 bytes are
        // written.
        std::memcpy(v.sqldata, &n16, 2);
        std::memcpy(v.sqldata + 2, tmp.data(), n);
      } else if (base == SQL_TYP_CSTR) {
        // A NUL-terminated entry with sqllen 0 has no room even for the NUL, so nothing is
        // written.
        if (sqllen == 0) break;
        std::memcpy(v.sqldata, tmp.data(), n);
        v.sqldata[n] = '\0';
      } else {
        std::memcpy(v.sqldata, tmp.data(), n);
        // A fixed-length entry, including date and time entries, is padded with blanks to sqllen.
        std::memset(v.sqldata + n, ' ', static_cast<size_t>(sqllen) - n);
      }
      break;
    }
    case SQL_TYP_INTEGER:
    case SQL_TYP_SMALL:
    case SQL_TYP_FLOAT: {
      const int base = SQL_TYP_BASE(v.sqltype);
      // BIGINT and DECIMAL entries are not handled in this group and fail with -804 in the default
      // case.
      const SQLSMALLINT ctype = base == SQL_TYP_INTEGER ? SQL_C_LONG
                                : base == SQL_TYP_SMALL ? SQL_C_SHORT
                                : v.sqllen == 4         ? SQL_C_FLOAT
                                                        : SQL_C_DOUBLE;
      const size_t size = base == SQL_TYP_INTEGER ? 4 : base == SQL_TYP_SMALL ? 2 : v.sqllen == 4 ? 4 : 8;
      // 8 bytes hold the largest of these types, and only size bytes are copied, so a 2-byte SMALL
      // entry is never overrun.
      char tmp[8];
      rc = SQLGetData(h, col, ctype, tmp, sizeof tmp, &got);
      // Unlike the character cases, any return other than SQL_SUCCESS is passed to fromCli.
      if (rc != SQL_SUCCESS) return fromCli(ca, rc, h);
      if (got != SQL_NULL_DATA) std::memcpy(v.sqldata, tmp, size);
      break;
    }
    case SQL_TYP_BLOB:
    case SQL_TYP_CLOB: {
      if (!sqldaIsDoubled(out)) return fail(ca, -804, "07002", "large object entry " + std::to_string(i));
      const int32_t cap = std::max<int32_t>(sqldaTwin(out, i)->sqllonglen, 0);
      // The bytes go after the 4-byte length prefix, and at most sqllonglen of them.
      rc = SQLGetData(h, col, SQL_C_BINARY, v.sqldata + 4, cap, &got);
      if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return fromCli(ca, rc, h);
      if (got == SQL_NULL_DATA) break;
      // The prefix holds the number of bytes kept, and a truncated value sets the indicator to its
      // full length, capped at 32767.
      const int32_t n = std::clamp<int32_t>(got, 0, cap);
      std::memcpy(v.sqldata, &n, 4);
      if (got > cap) ind = static_cast<int16_t>(std::min<SQLINTEGER>(got, 32767));
      break;
    }
    case SQL_TYP_BLOB_FILE:
    case SQL_TYP_CLOB_FILE: {
      sqlfile* f = fileRef(out, i, ca);
      if (!f) return ca->sqlcode;
      std::string bytes;
      bool isNull = false;
      if (wholeColumn(h, col, &bytes, &isNull, ca) != 0) return ca->sqlcode;
      // data_length is reset first, so a null value leaves 0 and touches no file.
      f->data_length = 0;
      if (isNull) {
        // Setting got sends a null file reference through the shared null handling below.
        got = SQL_NULL_DATA;
        break;
      }
      if (writeFileRef(*f, bytes, ca) != 0) return ca->sqlcode;
      break;
    }
    default:
      return fail(ca, -804, "07002", "entry " + std::to_string(i) + " type " + std::to_string(v.sqltype));
  }
  if (got == SQL_NULL_DATA) {
    // A null value without an indicator fails with -305.
    if (!v.sqlind) return fail(ca, -305, "22002", "entry " + std::to_string(i));
    ind = -1;
  }
  if (v.sqlind) *v.sqlind = ind;
  // A truncation also sets sqlwarn[0] and sqlwarn[1] to 'W'.
  if (ind > 0) {
    ca->sqlwarn[0] = 'W';
    ca->sqlwarn[1] = 'W';
  }
  return 0;
}

// The RQL type code and length of a described column.
void describedType(SQLSMALLINT sqlType, SQLUINTEGER colDef, SQLSMALLINT scale, sqlvar* v, int32_t* longlen) {
  // A type that is not listed is described as VARCHAR, with its length capped at 32767.
  int16_t t = SQL_TYP_VARCHAR;
  int32_t len = static_cast<int32_t>(std::min<SQLUINTEGER>(colDef, 32767));
  *longlen = 0;
  switch (sqlType) {
    case SQL_CHAR:
    case SQL_BINARY:
      t = SQL_TYP_CHAR;
      break;
    case SQL_VARCHAR:
    case SQL_VARBINARY:
      t = SQL_TYP_VARCHAR;
      break;
    case SQL_LONGVARCHAR:
    case SQL_LONGVARBINARY:
      t = SQL_TYP_LONG;
      // LONG columns always get 32700, whatever colDef says.
      len = 32700;
      break;
    case SQL_INTEGER:
      t = SQL_TYP_INTEGER, len = 4;
      break;
    case SQL_SMALLINT:
      t = SQL_TYP_SMALL, len = 2;
      break;
    case SQL_BIGINT:
      t = SQL_TYP_BIGINT, len = 8;
      break;
    case SQL_REAL:
      t = SQL_TYP_FLOAT, len = 4;
      break;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      t = SQL_TYP_FLOAT, len = 8;
      break;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // Precision is capped at 31. For example, DECIMAL(10,2) gives 10 * 256 + 2 = 2562.
      t = SQL_TYP_DECIMAL, len = static_cast<int32_t>(std::min<SQLUINTEGER>(colDef, 31) * 256 + scale);
      break;
    case SQL_DATE:
      t = SQL_TYP_DATE, len = 10;
      break;
    case SQL_TIME:
      t = SQL_TYP_TIME, len = 8;
      break;
    case SQL_TIMESTAMP:
      t = SQL_TYP_STAMP, len = 26;
      break;
    case SQL_BLOB:
    case SQL_CLOB:
      t = sqlType == SQL_BLOB ? SQL_TYP_BLOB : SQL_TYP_CLOB;
      *longlen = static_cast<int32_t>(std::min<SQLUINTEGER>(colDef, 0x7fffffff));
      len = 0;
      break;
    default:
      break;
  }
  v->sqltype = t;
  v->sqllen = static_cast<int16_t>(len);
}

// What the catalog says of column col of [schema.]table: its distinct type's "SCHEMA.NAME"
// (empty for a built-in type), its length and whether it takes nulls. The server's description of
// a query carries neither nullability nor large-object lengths; false when the column is not found.
struct CatalogColumn {
  // The text stays empty for a type whose schema is SYSKTX.
  std::string distinctType;
  int32_t length = 0;
  // A column that is not found is treated as nullable.
  bool nullable = true;
};

bool catalogColumn(const std::string& schema, const std::string& table, const std::string& col,
                   CatalogColumn* out) {
  Stmt s;
  static const char kSql[] =
      "SELECT CASE WHEN rtrim(typeschema) = 'SYSKTX' THEN '' ELSE rtrim(typeschema) || '.' || typename END, "
      "length, nulls FROM syscat.columns WHERE rtrim(tabschema) = ? AND tabname = ? AND colname = ?";
  // These copies are non-const buffers that SQLBindParameter can point at, and they live until
  // SQLExecute; their lengths are SQL_NTS.
  std::string a = schema, b = table, c = col;
  SQLINTEGER la = SQL_NTS, lb = SQL_NTS, lc = SQL_NTS;
  SQLRETURN rc = SQLPrepare(s.h, sqlText(kSql), SQL_NTS);
  // Each step runs only after SQL_SUCCESS. No matching row, or a type name that did not fit in 64
  // bytes, makes the function return false.
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(s.h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, a.data(), 0, &la);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(s.h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, b.data(), 0, &lb);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(s.h, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, c.data(), 0, &lc);
  if (rc == SQL_SUCCESS) rc = SQLExecute(s.h);
  if (rc == SQL_SUCCESS) rc = SQLFetch(s.h);
  char name[64] = {0}, nulls[4] = {0};
  SQLINTEGER got = 0, length = 0;
  if (rc == SQL_SUCCESS) rc = SQLGetData(s.h, 1, SQL_C_CHAR, name, sizeof name, &got);
  if (rc == SQL_SUCCESS) rc = SQLGetData(s.h, 2, SQL_C_LONG, &length, sizeof length, &got);
  if (rc == SQL_SUCCESS) rc = SQLGetData(s.h, 3, SQL_C_CHAR, nulls, sizeof nulls, &got);
  if (rc != SQL_SUCCESS) return false;
  out->distinctType.assign(name, strnlen(name, sizeof name));
  out->length = length;
  // Only 'N' marks a column that takes no nulls; any other byte, including an empty one, counts as
  // nullable.
  out->nullable = nulls[0] != 'N';
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int describe(const char* package, const char* sql, sqlda* out, sqlca* ca) {
  if (!sql || !out) return fail(ca, -804, "07002", "no statement or descriptor");
  if (ensureConnected(ca) != 0 || checkPackage(package, ca) != 0) return ca->sqlcode;
  Stmt s;
  SQLRETURN rc = SQLPrepare(s.h, sqlText(sql), SQL_NTS);
  SQLSMALLINT n = 0;
  if (rc == SQL_SUCCESS) rc = SQLNumResultCols(s.h, &n);
  if (rc != SQL_SUCCESS) return fromCli(ca, rc, s.h);
  const bool doubled = sqldaIsDoubled(out);
  // sqld is set before the room check so that a caller learns how many entries it needs. For
  // example, 5 columns with sqln 3 gives sqld 5 and a warning of 236, or 237 for a doubled area,
  // and no entry is written.
  out->sqld = n;
  if (n > out->sqln) return fail(ca, doubled ? 237 : 236, "01005", std::to_string(n));
  // The table of a "SELECT cols FROM [schema.]table" query, for the distinct types' names.
  static const std::regex kFrom(R"re(\s*SELECT\s+.+\s+FROM\s+(?:"?(\w+)"?\.)?"?(\w+)"?\s*)re",
                                std::regex::icase);
  std::smatch m;
  const std::string text(sql);
  std::string schema, table;
  if (std::regex_match(text, m, kFrom)) {
    table = upper(m[2].str());
    // Without a schema, the server's current_schema() is used.
    schema = m[1].matched ? upper(m[1].str()) : upper(scalar("SELECT current_schema()"));
  }
  for (SQLSMALLINT i = 0; i < n; ++i) {
    SQLCHAR name[129] = {0};
    SQLSMALLINT nameLen = 0, sqlType = 0, scale = 0, nullable = 0;
    SQLUINTEGER colDef = 0;
    rc = SQLDescribeCol(s.h, static_cast<SQLUSMALLINT>(i + 1), name, sizeof name, &nameLen, &sqlType, &colDef,
                        &scale, &nullable);
    if (rc != SQL_SUCCESS) return fromCli(ca, rc, s.h);
    sqlvar& v = out->sqlvar[i];
    int32_t longlen = 0;
    describedType(sqlType, colDef, scale, &v, &longlen);
    const std::string colName(reinterpret_cast<char*>(name),
                              strnlen(reinterpret_cast<char*>(name), sizeof name));
    CatalogColumn cc;
    // A column is looked up by its upper-cased name, and only when the regex found a table.
    const bool known = !table.empty() && catalogColumn(schema, table, upper(colName), &cc);
    if (known) {
      nullable = cc.nullable ? SQL_NULLABLE : SQL_NO_NULLS;
      // The catalog's length replaces the described one only for large-object columns.
      if (longlen > 0 || SQL_TYP_BASE(v.sqltype) == SQL_TYP_BLOB || SQL_TYP_BASE(v.sqltype) == SQL_TYP_CLOB)
        longlen = cc.length;
    }
    // Setting the odd code marks the entry as nullable.
    if (nullable != SQL_NO_NULLS) v.sqltype = static_cast<int16_t>(SQL_TYP_NULLABLE(v.sqltype));
    // The column name is cut to the 30 bytes of sqlname.
    v.sqlname.length = static_cast<int16_t>(std::min<size_t>(colName.size(), sizeof v.sqlname.data));
    std::memcpy(v.sqlname.data, colName.data(), static_cast<size_t>(v.sqlname.length));
    if (doubled) {
      sqlvar2* t = sqldaTwin(out, i);
      t->sqllonglen = longlen;
      // A null sqldatalen means the 4-byte length prefix layout.
      t->sqldatalen = nullptr;
      // The distinct type's name is cut to 30 bytes, and it is empty when the column was not
      // found.
      const std::string& dt = cc.distinctType;
      t->sqldatatype_name.length =
          static_cast<int16_t>(std::min<size_t>(dt.size(), sizeof t->sqldatatype_name.data));
      std::memcpy(t->sqldatatype_name.data, dt.data(), static_cast<size_t>(t->sqldatatype_name.length));
    }
  }
  return ca->sqlcode = 0;
}

// Prepares sql on h and runs it with the values of in. Returns the SQLCODE (sqlerrd[2]: rows
// changed).
int run(SQLHSTMT h, const char* package, const char* sql, sqlda* in, sqlca* ca) {
  if (!sql) return fail(ca, -804, "07002", "no statement");
  // sqld is checked before any binding, so no entry beyond sqln is read.
  if (in && (in->sqld < 0 || in->sqld > in->sqln)) return fail(ca, -804, "07002", "sqld beyond sqln");
  if (checkPackage(package, ca) != 0) return ca->sqlcode;
  SQLRETURN rc = SQLPrepare(h, sqlText(sql), SQL_NTS);
  if (rc != SQL_SUCCESS) return fromCli(ca, rc, h);
  // The length and file buffers are bound by address in bindEntry, so they must live until
  // SQLExecute has returned.
  std::vector<SQLINTEGER> lens(static_cast<size_t>(in ? in->sqld : 0));
  std::vector<std::string> files(lens.size());
  for (int i = 0; in && i < in->sqld; ++i)
    if (bindEntry(h, in, i, lens, files, ca) != 0) return ca->sqlcode;
  rc = SQLExecute(h);
  // SQL_NO_DATA_FOUND is not an error here; like any success, it reaches ca through fromCli.
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA_FOUND) return fromCli(ca, rc, h);
  fromCli(ca, rc, h);
  SQLINTEGER rows = 0;
  // rows is copied to sqlerrd[2] only when SQLRowCount succeeds.
  if (SQLRowCount(h, &rows) == SQL_SUCCESS) ca->sqlerrd[2] = rows;
  return ca->sqlcode;
}

// Writes the columns of h's current row into the entries of out.
int writeRow(SQLHSTMT h, sqlda* out, sqlca* ca) {
  SQLSMALLINT cols = 0;
  // If this call fails, cols stays 0 and no entry is written.
  SQLNumResultCols(h, &cols);
  // Only the first min(result columns, sqld) entries are written; the others are left as they
  // were, and a null out writes none.
  const int n = std::min<int>(cols, out ? out->sqld : 0);
  for (int i = 0; i < n; ++i)
    if (fetchInto(h, static_cast<SQLUSMALLINT>(i + 1), out, i, ca) != 0) return ca->sqlcode;
  return ca->sqlcode = 0;
}

int checkOut(const sqlda* out, sqlca* ca) {
  if (out && (out->sqld < 0 || out->sqld > out->sqln)) return fail(ca, -804, "07002", "sqld beyond sqln");
  return 0;
}

// Fetches the next row of h into the entries of out. 100 after the last row.
int fetchRow(SQLHSTMT h, sqlda* out, sqlca* ca) {
  if (checkOut(out, ca) != 0) return ca->sqlcode;
  const SQLRETURN rc = SQLFetch(h);
  if (rc != SQL_SUCCESS) return fromCli(ca, rc, h);
  return writeRow(h, out, ca);
}

// The next row of a server cursor into the entries of out: from the rows of its last FETCH, or
// from a new FETCH of the next batch when they are used up. 100 after the last row.
int fetchCursor(Cursor& c, sqlda* out, sqlca* ca) {
  if (checkOut(out, ca) != 0) return ca->sqlcode;
  for (;;) {
    // Rows remain from the batch that the last FETCH asked for.
    if (c.rows && c.read < c.asked) {
      const SQLRETURN rc = SQLFetch(c.rows->h);
      if (rc == SQL_SUCCESS) {
        ++c.read;
        return writeRow(c.rows->h, out, ca);
      }
      if (rc != SQL_NO_DATA_FOUND) return fromCli(ca, rc, c.rows->h);
      c.done = true;  // the batch ran short: the query has no more rows
    }
    if (c.done) return fail(ca, 100, "02000", "");
    // The previous batch's statement is released before the next FETCH.
    c.rows.reset();
    auto batch = std::make_unique<Stmt>();
    const std::string sql = "FETCH FORWARD " + std::to_string(c.next) + " FROM " + c.name;
    const SQLRETURN rc = SQLExecDirect(batch->h, sqlText(sql.c_str()), SQL_NTS);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return fromCli(ca, rc, batch->h);
    c.rows = std::move(batch);
    c.asked = c.next;
    c.read = 0;
    // Each batch asks for twice as many rows as the one before, up to Cursor::kMaxBatch; for
    // example, a next of 4 gives batches of 4, 8, 16 and so on.
    c.next = std::min(c.next * 2, Cursor::kMaxBatch);
  }
}

// DECLARE of a server cursor for the query sql with the values of in; the cursor's number into
// *cursor.
int openCursor(const char* package, const char* sql, sqlda* in, int* cursor, sqlca* ca) {
  if (!sql) return fail(ca, -804, "07002", "no statement");
  if (ensureConnected(ca) != 0) return ca->sqlcode;
  // A number is used up only when the DECLARE succeeds, because lastCursor is set only after run.
  const int number = tConn.lastCursor + 1;
  auto c = std::make_unique<Cursor>();
  c->name = "RQLA_C" + std::to_string(number);
  // The query text is appended unchanged after CURSOR FOR.
  const std::string declare = "DECLARE " + c->name + " CURSOR FOR " + sql;
  Stmt s;
  // Only a negative SQLCODE stops here; a warning keeps the cursor open.
  if (run(s.h, package, declare.c_str(), in, ca) < 0) return ca->sqlcode;
  tConn.lastCursor = number;
  tConn.cursors[number] = std::move(c);
  *cursor = number;
  return ca->sqlcode;
}

int execute(const char* package, const char* sql, sqlda* in, sqlda* out, sqlca* ca) {
  // out is checked before connecting, so a bad sqld fails without any server work.
  if (checkOut(out, ca) != 0) return ca->sqlcode;
  if (ensureConnected(ca) != 0) return ca->sqlcode;
  Stmt s;
  if (run(s.h, package, sql, in, ca) < 0) return ca->sqlcode;
  SQLSMALLINT cols = 0;
  SQLNumResultCols(s.h, &cols);
  // A statement with no result columns returns run's SQLCODE as it stands.
  if (cols == 0) return ca->sqlcode;
  // The row count from run is saved and restored around the fetch.
  const int32_t rows = ca->sqlerrd[2];
  if (fetchRow(s.h, out, ca) != 0) return ca->sqlcode;
  ca->sqlerrd[2] = rows;
  // A second row makes the statement fail with -811.
  if (SQLFetch(s.h) == SQL_SUCCESS) return fail(ca, -811, "21000", "");
  return ca->sqlcode = 0;
}

}  // namespace
}  // namespace kmx::rql::app

using namespace kmx::rql::app;

extern "C" RQLAPP_API int rqlaExecImmediate(const char* package, const char* sql, sqlca* ca) noexcept {
  // Without an SQLCA there is nowhere to report a failure, so the call returns -1 at once.
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard(
      [&]() -> int {
        if (!sql) return fail(ca, -804, "07002", "no statement");
        if (ensureConnected(ca) != 0 || checkPackage(package, ca) != 0) return ca->sqlcode;
        // grantPackage handles the statement unless it returns -1; only then is the statement run
        // directly.
        const int g = grantPackage(sql, ca);
        if (g != -1) return g;
        Stmt s;
        return fromCli(ca, SQLExecDirect(s.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS),
                       s.h);
      },
      failIn(ca));
}

extern "C" RQLAPP_API int rqlaExecute(const char* package, const char* sql, sqlda* in, sqlda* out,
                                      sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard([&]() -> int { return execute(package, sql, in, out, ca); }, failIn(ca));
}

extern "C" RQLAPP_API int rqlaOpen(const char* package, const char* sql, sqlda* in, int* cursor,
                                   sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  // This check is made outside the guard, and *cursor is left unchanged.
  if (!cursor) return fail(ca, -804, "07002", "no place for the cursor");
  *cursor = 0;
  return kmx::guard([&]() -> int { return openCursor(package, sql, in, cursor, ca); }, failIn(ca));
}

extern "C" RQLAPP_API int rqlaFetch(int cursor, sqlda* out, sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard(
      [&]() -> int {
        auto it = tConn.cursors.find(cursor);
        // An unknown cursor number fails with -501.
        if (it == tConn.cursors.end()) return fail(ca, -501, "24501", std::to_string(cursor));
        return fetchCursor(*it->second, out, ca);
      },
      failIn(ca));
}

extern "C" RQLAPP_API int rqlaClose(int cursor, sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard(
      [&] {
        auto it = tConn.cursors.find(cursor);
        if (it == tConn.cursors.end()) return fail(ca, -501, "24501", std::to_string(cursor));
        const std::string close = "CLOSE " + it->second->name;
        // The entry is removed before CLOSE runs, and the result of CLOSE is ignored, so the call
        // always returns 0 once the cursor was found.
        tConn.cursors.erase(it);
        // The server's cursor is gone already when its unit of work ended.
        Stmt s;
        SQLExecDirect(s.h, sqlText(close.c_str()), SQL_NTS);
        return 0;
      },
      failIn(ca));
}

extern "C" RQLAPP_API int rqlaDescribe(const char* package, const char* sql, sqlda* out, sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard([&]() -> int { return describe(package, sql, out, ca); }, failIn(ca));
}
