// convert.cpp: conversion between server values (text format) and the caller's C
// buffers, and the SQL types reported for server types.
//
// Divided into: helpers, output (fetch), input (parameters), type description. Output and input
// dispatch on the C type to one function per family: characters, binary, integers and floats,
// dates and times, locators, files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_int.h"
#include "sqlcode.h"
#include "userfile.h"

namespace kmx::rql::cli {
namespace {

// Largest value a parameter file may hold: the server's limit for one value.
constexpr off_t kMaxParamFile = (off_t{1} << 30) - 1;

void cliError(Object& d, const char* state, int sqlcode, const std::string& text) {
  d.addDiag(state, sqlcode, formatMessage(sqlcode, text, state));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "YYYY-MM-DD HH:MM:SS[.f]" (the server's form) or "YYYY-MM-DD-HH.MM.SS[.f]"
// (RQL's form), or a date or time alone. Fraction in nanoseconds.
bool parseTimestamp(const std::string& s, TIMESTAMP_STRUCT* ts) {
  *ts = TIMESTAMP_STRUCT{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, used = 0;
  const char* p = s.c_str();
  if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3) {
    p += used;
    if (*p == ' ' || *p == '-' || *p == 'T') {
      ++p;
      char sep1 = 0, sep2 = 0;
      if (std::sscanf(p, "%2d%c%2d%c%2d%n", &h, &sep1, &mi, &sep2, &se, &used) != 5) return false;
      p += used;
    }
  } else if (std::sscanf(p, "%2d:%2d:%2d%n", &h, &mi, &se, &used) == 3) {
    p += used;
  } else {
    return false;
  }
  uint32_t frac = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 9) {
      frac = frac * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
      ++digits;
    }
    while (digits++ < 9) frac *= 10;
  }
  ts->year = static_cast<SQLSMALLINT>(y);
  ts->month = static_cast<SQLUSMALLINT>(mo);
  ts->day = static_cast<SQLUSMALLINT>(d);
  ts->hour = static_cast<SQLUSMALLINT>(h);
  ts->minute = static_cast<SQLUSMALLINT>(mi);
  ts->second = static_cast<SQLUSMALLINT>(se);
  ts->fraction = frac;
  return true;
}

// A server timestamp in RQL's character form "YYYY-MM-DD-HH.MM.SS.ffffff".
std::string rqlTimestampText(const std::string& server) {
  TIMESTAMP_STRUCT ts;
  if (!parseTimestamp(server, &ts)) return server;
  char b[96];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u-%02u.%02u.%02u.%06u", ts.year, ts.month, ts.day, ts.hour,
                ts.minute, ts.second, ts.fraction / 1000);
  return b;
}

bool parseInteger(const std::string& s, long long* v) {
  errno = 0;
  char* end = nullptr;
  long long r = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str()) {
    // numeric values with a fraction: RQL truncates toward zero
    double dv = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(dv) || dv > 9.2e18 || dv < -9.2e18) return false;
    *v = static_cast<long long>(dv);
    return true;
  }
  if (errno == ERANGE) return false;
  if (*end == '.') {
    double dv = std::strtod(s.c_str(), &end);
    r = static_cast<long long>(dv);
  }
  while (*end == ' ') ++end;
  if (*end != '\0') return false;
  *v = r;
  return true;
}

template <typename T>
SQLRETURN storeInt(Object& d, long long v, long long lo, long long hi, SQLPOINTER buf, SQLINTEGER* lenOut) {
  if (v < lo || v > hi) {
    cliError(d, "22003", -413, "the value " + std::to_string(v) + " does not fit the bound variable");
    return SQL_ERROR;
  }
  T t = static_cast<T>(v);
  std::memcpy(buf, &t, sizeof t);
  if (lenOut) *lenOut = sizeof t;
  return SQL_SUCCESS;
}

}  // namespace

std::string decodeBytea(const char* value, int len, int format) {
  if (format == 1) return std::string(value, static_cast<size_t>(len));
  std::string out;
  if (len >= 2 && value[0] == '\\' && value[1] == 'x') {
    out.reserve(static_cast<size_t>(len - 2) / 2);
    for (int i = 2; i + 1 < len; i += 2) {
      int hi = hexVal(value[i]), lo = hexVal(value[i + 1]);
      if (hi < 0 || lo < 0) break;
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
  }
  size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &n);
  if (raw) {
    out.assign(reinterpret_cast<char*>(raw), n);
    PQfreemem(raw);
  }
  return out;
}

// ---- output ----
// One function per C-type family; each gets the value's text and stores it into buf.

namespace {

// The server's text form of a bytea value: "\x" and two lower-case hexadecimal digits a byte.
std::string byteaHexText(const char* value, int len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out("\\x");
  out.reserve(2 + static_cast<size_t>(len) * 2);
  for (int i = 0; i < len; ++i) {
    const unsigned char b = static_cast<unsigned char>(value[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// SQL_C_CHAR and SQL_C_BINARY: the value's bytes from offset on (binary values as hexadecimal
// digits into characters), cut to the buffer with 01004.
SQLRETURN outBytes(Object& d, const char* value, int valueLen, int format, std::string text, Oid oid,
                   SQLSMALLINT ctype, SQLPOINTER buf, SQLINTEGER cap, SQLINTEGER* lenOut, size_t offset,
                   size_t* consumed) {
  std::string bytes;
  if (oid == kOidBytea) {
    bytes = decodeBytea(value, valueLen, format);
    if (ctype == SQL_C_CHAR) {  // binary into characters: hexadecimal digits
      static const char kHex[] = "0123456789ABCDEF";
      std::string hex;
      hex.reserve(bytes.size() * 2);
      for (unsigned char b : bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      bytes.swap(hex);
    }
  } else if (oid == kOidTimestamp || oid == kOidTimestampTz) {
    bytes = rqlTimestampText(text);
  } else if (oid == kOidBool) {
    bytes = text == "t" ? "1" : "0";
  } else {
    bytes.swap(text);
  }
  if (offset > bytes.size()) offset = bytes.size();
  size_t remaining = bytes.size() - offset;
  size_t room = ctype == SQL_C_CHAR ? (cap > 0 ? static_cast<size_t>(cap) - 1 : 0)
                                    : (cap > 0 ? static_cast<size_t>(cap) : 0);
  size_t n = remaining < room ? remaining : room;
  if (buf && n) std::memcpy(buf, bytes.data() + offset, n);
  if (buf && ctype == SQL_C_CHAR && cap > 0) static_cast<char*>(buf)[n] = '\0';
  if (lenOut) *lenOut = static_cast<SQLINTEGER>(remaining > INT32_MAX ? INT32_MAX : remaining);
  if (consumed) *consumed = n;
  if (n < remaining) {
    d.addDiag("01004", 0, formatMessage(0, "the value was truncated to fit the buffer", "01004"));
    return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

// The integer C types: the value, checked against the type's range (-413 outside it).
SQLRETURN outInteger(Object& d, const std::string& text, Oid oid, SQLSMALLINT ctype, SQLPOINTER buf,
                     SQLINTEGER* lenOut) {
  long long v = 0;
  if (oid == kOidBool) {
    v = text == "t";
  } else if (!parseInteger(text, &v)) {
    cliError(d, "22018", -420, "the value \"" + text.substr(0, 40) + "\" is not a number");
    return SQL_ERROR;
  }
  switch (ctype) {
    case SQL_C_LONG:
    case SQL_C_SLONG:
      return storeInt<int32_t>(d, v, INT32_MIN, INT32_MAX, buf, lenOut);
    case SQL_C_ULONG:
      return storeInt<uint32_t>(d, v, 0, UINT32_MAX, buf, lenOut);
    case SQL_C_USHORT:
      // 16 bits: values of a SMALLINT column keep their bit pattern
      return storeInt<uint16_t>(d, v < 0 ? v + 65536 : v, 0, UINT16_MAX, buf, lenOut);
    default:
      return storeInt<int16_t>(d, v, INT16_MIN, INT16_MAX, buf, lenOut);
  }
}

// SQL_C_FLOAT and SQL_C_DOUBLE.
SQLRETURN outFloat(Object& d, const std::string& text, SQLSMALLINT ctype, SQLPOINTER buf,
                   SQLINTEGER* lenOut) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) {
    cliError(d, "22018", -420, "the value \"" + text.substr(0, 40) + "\" is not a number");
    return SQL_ERROR;
  }
  if (ctype == SQL_C_FLOAT) {
    float f = static_cast<float>(v);
    std::memcpy(buf, &f, sizeof f);
    if (lenOut) *lenOut = sizeof f;
  } else {
    std::memcpy(buf, &v, sizeof v);
    if (lenOut) *lenOut = sizeof v;
  }
  return SQL_SUCCESS;
}

// SQL_C_TIMESTAMP, SQL_C_DATE and SQL_C_TIME: the parts of the value the record holds.
SQLRETURN outDateTime(Object& d, const std::string& text, SQLSMALLINT ctype, SQLPOINTER buf,
                      SQLINTEGER* lenOut) {
  TIMESTAMP_STRUCT ts;
  if (!parseTimestamp(text, &ts)) {
    cliError(d, "22007", -180, "the value \"" + text.substr(0, 40) + "\" is not a date or time");
    return SQL_ERROR;
  }
  if (ctype == SQL_C_TIMESTAMP) {
    std::memcpy(buf, &ts, sizeof ts);
    if (lenOut) *lenOut = sizeof ts;
  } else if (ctype == SQL_C_DATE) {
    DATE_STRUCT ds{ts.year, ts.month, ts.day};
    std::memcpy(buf, &ds, sizeof ds);
    if (lenOut) *lenOut = sizeof ds;
  } else {
    TIME_STRUCT t{ts.hour, ts.minute, ts.second};
    std::memcpy(buf, &t, sizeof t);
    if (lenOut) *lenOut = sizeof t;
  }
  return SQL_SUCCESS;
}

}  // namespace

SQLRETURN convertOut(Object& d, const char* value, int valueLen, bool isNull, Oid oid, int format,
                     SQLSMALLINT ctype, SQLPOINTER buf, SQLINTEGER cap, SQLINTEGER* lenOut, size_t offset,
                     size_t* consumed) {
  if (consumed) *consumed = 0;
  if (isNull) {
    if (!lenOut) {
      cliError(d, "22002", -305, "a null value was fetched into a variable without an indicator");
      return SQL_ERROR;
    }
    *lenOut = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  if (ctype == SQL_C_DEFAULT) ctype = oid == kOidBytea ? SQL_C_BINARY : SQL_C_CHAR;
  const bool bytesOut = ctype == SQL_C_CHAR || ctype == SQL_C_BINARY;
  // The value's text: a bytea value's bytes go out without it; raw bytes given where text is
  // wanted (a bytea into a number, which fails) are turned into the text the server gives.
  std::string text;
  if (format == 1 && !bytesOut)
    text = byteaHexText(value, valueLen);
  else if (!(bytesOut && oid == kOidBytea))
    text.assign(value, static_cast<size_t>(valueLen));
  switch (ctype) {
    case SQL_C_CHAR:
    case SQL_C_BINARY:
      return outBytes(d, value, valueLen, format, std::move(text), oid, ctype, buf, cap, lenOut, offset,
                      consumed);
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
    case SQL_C_ULONG:
      return outInteger(d, text, oid, ctype, buf, lenOut);
    case SQL_C_FLOAT:
    case SQL_C_DOUBLE:
      return outFloat(d, text, ctype, buf, lenOut);
    case SQL_C_TIMESTAMP:
    case SQL_C_DATE:
    case SQL_C_TIME:
      return outDateTime(d, text, ctype, buf, lenOut);
    default:
      cliError(d, "HY003", kSqlcodeCliError, "the C type " + std::to_string(ctype) + " is not supported");
      return SQL_ERROR;
  }
}

// ---- input ----

namespace {

// The file name of a file-bound parameter or column: NUL-terminated when the length is
// absent or SQL_NTS, bounded by maxLen.
std::string boundFileName(const SQLCHAR* name, const SQLSMALLINT* nameLen, SQLSMALLINT maxLen) {
  if (!name) return {};
  const char* p = reinterpret_cast<const char*>(name);
  size_t bound = maxLen > 0 ? static_cast<size_t>(maxLen) : 255;
  if (nameLen && *nameLen >= 0) return std::string(p, std::min<size_t>(static_cast<size_t>(*nameLen), bound));
  return std::string(p, strnlen(p, bound));
}

}  // namespace

std::string fileNameOf(const SQLCHAR* name, const SQLSMALLINT* nameLen, SQLSMALLINT maxLen) {
  return boundFileName(name, nameLen, maxLen);
}

namespace {

// A file-bound parameter: the file's bytes (a regular file of at most 1 GB, no symbolic link
// followed, opened without waiting: a FIFO is refused at once), sent as binary.
bool inFile(Object& d, const BoundParam& p, std::string* out, bool* isNull, bool* binary) {
  if (p.indicator && *p.indicator == SQL_NULL_DATA) {
    *isNull = true;
    return true;
  }
  std::string name = boundFileName(p.fileName, p.fileNameLength, p.maxFileNameLength);
  int fd = name.empty() ? -1 : kmx::os::openRegularFile(name, O_RDONLY);
  if (fd < 0) {
    int err = errno;
    cliError(d, "428A1", -452,
             "could not open the file \"" + name +
                 "\" bound to a parameter: " + std::strerror(name.empty() ? ENOENT : err));
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxParamFile) {
    ::close(fd);
    cliError(d, "428A1", -452,
             "the file \"" + name + "\" bound to a parameter is not a regular file of at most 1 GB");
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t r = ::read(fd, &(*out)[got], out->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out->resize(got);
  *binary = true;
  return true;
}

// SQL_C_CHAR: the characters up to len (SQL_NTS: the NUL) within the declared buffer; RQL's
// timestamp and time forms become the server's where the server wants one.
void inChars(const BoundParam& p, const char* b, SQLINTEGER len, Oid serverType, std::string* out,
             bool* binary) {
  size_t n;
  if (len == SQL_NTS || len < 0) {
    n = p.cap > 0 ? strnlen(b, static_cast<size_t>(p.cap)) : std::strlen(b);
  } else {
    n = static_cast<size_t>(len);
    // Never read past the buffer the caller declared.
    if (p.cap > 0 && n > static_cast<size_t>(p.cap)) n = static_cast<size_t>(p.cap);
  }
  out->assign(b, n);
  if (out->find('\0') != std::string::npos) out->resize(out->find('\0'));
  if (serverType == kOidBytea) *binary = true;
  // The forms the layer prints timestamps and times in are read back where the server
  // wants one: "2024-01-31-13.45.30.000000" and "13.45.30".
  if ((serverType == kOidTimestamp || serverType == kOidTimestampTz) && out->size() >= 19 &&
      (*out)[10] == '-' && (*out)[13] == '.' && (*out)[16] == '.') {
    (*out)[10] = ' ';
    (*out)[13] = ':';
    (*out)[16] = ':';
  } else if (serverType == kOidTime && out->size() == 8 && (*out)[2] == '.' && (*out)[5] == '.') {
    (*out)[2] = ':';
    (*out)[5] = ':';
  }
}

// SQL_C_BINARY: len bytes within the declared buffer, binary for a bytea (or unknown) target,
// else characters up to the first NUL.
void inBinary(const BoundParam& p, const char* b, SQLINTEGER len, Oid serverType, std::string* out,
              bool* binary) {
  size_t n = len >= 0 ? static_cast<size_t>(len) : (p.cap > 0 ? static_cast<size_t>(p.cap) : 0);
  if (p.cap > 0 && n > static_cast<size_t>(p.cap)) n = static_cast<size_t>(p.cap);
  out->assign(b, n);
  *binary = true;
  if (serverType != kOidBytea && serverType != 0) {
    // characters from a byte buffer: send them as text, up to the first NUL
    *binary = false;
    if (out->find('\0') != std::string::npos) out->resize(out->find('\0'));
  }
}

// The number C types: the value as text into num (num stays empty for another type).
void inNumber(SQLSMALLINT ctype, const char* b, char* num, size_t size) {
  switch (ctype) {
    case SQL_C_LONG:
    case SQL_C_SLONG: {
      int32_t v;
      std::memcpy(&v, b, sizeof v);
      std::snprintf(num, size, "%" PRId32, v);
      break;
    }
    case SQL_C_ULONG: {
      uint32_t v;
      std::memcpy(&v, b, sizeof v);
      std::snprintf(num, size, "%" PRIu32, v);
      break;
    }
    case SQL_C_SHORT:
    case SQL_C_SSHORT: {
      int16_t v;
      std::memcpy(&v, b, sizeof v);
      std::snprintf(num, size, "%d", v);
      break;
    }
    case SQL_C_USHORT: {
      uint16_t v;
      std::memcpy(&v, b, sizeof v);
      std::snprintf(num, size, "%u", v);
      break;
    }
    case SQL_C_FLOAT: {
      float v;
      std::memcpy(&v, b, sizeof v);
      std::snprintf(num, size, "%.9g", static_cast<double>(v));
      break;
    }
    default: {
      double v;
      std::memcpy(&v, b, sizeof v);
      std::snprintf(num, size, "%.17g", v);
      break;
    }
  }
}

// The date and time C types: the record as text into num; a timestamp column takes the
// server's form, character columns keep RQL's.
void inDateTime(SQLSMALLINT ctype, const char* b, Oid serverType, char* num, size_t size) {
  if (ctype == SQL_C_TIMESTAMP) {
    TIMESTAMP_STRUCT ts;
    std::memcpy(&ts, b, sizeof ts);
    const char* fmt = serverType == kOidTimestamp || serverType == kOidTimestampTz
                          ? "%04d-%02u-%02u %02u:%02u:%02u.%06u"
                          : "%04d-%02u-%02u-%02u.%02u.%02u.%06u";
    std::snprintf(num, size, fmt, ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                  ts.fraction / 1000);
  } else if (ctype == SQL_C_DATE) {
    DATE_STRUCT ds;
    std::memcpy(&ds, b, sizeof ds);
    std::snprintf(num, size, "%04d-%02u-%02u", ds.year, ds.month, ds.day);
  } else {
    TIME_STRUCT t;
    std::memcpy(&t, b, sizeof t);
    std::snprintf(num, size, "%02u.%02u.%02u", t.hour, t.minute, t.second);
  }
}

// The locator C types: the value the locator stands for (binary for a BLOB locator).
bool inLocator(Object& d, SQLSMALLINT ctype, const char* b, Connection& c, std::string* out, bool* binary) {
  SQLINTEGER loc;
  std::memcpy(&loc, b, sizeof loc);
  auto it = c.locators.find(loc);
  if (it == c.locators.end()) {
    cliError(d, "0F001", -423, "the locator " + std::to_string(loc) + " is not valid");
    return false;
  }
  *out = it->second;
  *binary = ctype == SQL_C_BLOB_LOCATOR;
  return true;
}

}  // namespace

bool convertIn(Object& d, const BoundParam& p, Oid serverType, std::string* out, bool* isNull, bool* binary,
               Connection& c) {
  *isNull = false;
  *binary = false;
  out->clear();
  if (p.fromFile) return inFile(d, p, out, isNull, binary);
  SQLINTEGER len = p.len ? *p.len : SQL_NTS;
  if (len == SQL_NULL_DATA) {
    *isNull = true;
    return true;
  }
  if (!p.buf) {
    cliError(d, "HY009", kSqlcodeCliError, "a parameter has no value buffer");
    return false;
  }
  const char* b = static_cast<const char*>(p.buf);
  char num[128];
  switch (p.ctype) {
    case SQL_C_CHAR:
      inChars(p, b, len, serverType, out, binary);
      return true;
    case SQL_C_BINARY:
      inBinary(p, b, len, serverType, out, binary);
      return true;
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_ULONG:
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
    case SQL_C_FLOAT:
    case SQL_C_DOUBLE:
      inNumber(p.ctype, b, num, sizeof num);
      break;
    case SQL_C_TIMESTAMP:
    case SQL_C_DATE:
    case SQL_C_TIME:
      inDateTime(p.ctype, b, serverType, num, sizeof num);
      break;
    case SQL_C_BLOB_LOCATOR:
    case SQL_C_CLOB_LOCATOR:
    case SQL_C_DBCLOB_LOCATOR:
      return inLocator(d, p.ctype, b, c, out, binary);
    default:
      cliError(d, "HY003", kSqlcodeCliError, "the C type " + std::to_string(p.ctype) + " is not supported");
      return false;
  }
  out->assign(num);
  return true;
}

// ---- type description ----

void describeType(Oid oid, int typmod, SQLSMALLINT* sqlType, SQLUINTEGER* colDef, SQLSMALLINT* scale) {
  SQLSMALLINT t = SQL_VARCHAR;
  SQLUINTEGER size = 0;
  SQLSMALLINT sc = 0;
  switch (oid) {
    case kOidBool:
    case kOidInt2:
      t = SQL_SMALLINT;
      size = 5;
      break;
    case kOidInt4:
      t = SQL_INTEGER;
      size = 10;
      break;
    case kOidInt8:
      t = SQL_BIGINT;
      size = 19;
      break;
    case kOidFloat4:
      t = SQL_REAL;
      size = 7;
      break;
    case kOidFloat8:
      t = SQL_DOUBLE;
      size = 15;
      break;
    case kOidNumeric:
      t = SQL_DECIMAL;
      if (typmod >= 4) {
        size = static_cast<SQLUINTEGER>(((typmod - 4) >> 16) & 0xffff);
        sc = static_cast<SQLSMALLINT>((typmod - 4) & 0xffff);
      } else {
        size = 31;
      }
      break;
    case kOidBpchar:
      t = SQL_CHAR;
      size = typmod > 4 ? static_cast<SQLUINTEGER>(typmod - 4) : 1;
      break;
    case kOidVarchar:
      t = SQL_VARCHAR;
      size = typmod > 4 ? static_cast<SQLUINTEGER>(typmod - 4) : 32672;
      break;
    case kOidText:
      t = SQL_LONGVARCHAR;
      size = 32700;
      break;
    case kOidBytea:
      t = SQL_BLOB;
      size = 1073741823;
      break;
    case kOidDate:
      t = SQL_DATE;
      size = 10;
      break;
    case kOidTime:
      t = SQL_TIME;
      size = 8;
      break;
    case kOidTimestamp:
    case kOidTimestampTz:
      t = SQL_TIMESTAMP;
      size = 26;
      sc = 6;
      break;
    default:  // distinct types and anything else travel as characters
      t = SQL_VARCHAR;
      size = typmod > 4 ? static_cast<SQLUINTEGER>(typmod - 4) : 250;
      break;
  }
  if (sqlType) *sqlType = t;
  if (colDef) *colDef = size;
  if (scale) *scale = sc;
}

}  // namespace kmx::rql::cli
