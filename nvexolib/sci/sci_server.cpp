// sci_server.cpp: the server half of the stored-procedure call interface: the outcome of the
// call in progress, setup and finish, the slot setters, and the check of a caller's descriptor.
#include <cstring>

#include "kmxscis.h"

int32_t _theSqlReturnCode = 0;

namespace {

// The collected message; one procedure call runs at a time in a process (the database server
// runs one statement at a time per session process).
char theSqlReturnString[SCI_RETURN_STRING_SIZE] = {0};

constexpr size_t kMaxMessage = SCI_RETURN_STRING_SIZE - 1;

sqlvar& entryOf(sqlda* da, int32_t slot) noexcept { return da->sqlvar[slot + 2]; }

bool isString(int16_t type) noexcept { return SQL_TYP_BASE(type) == SQL_TYP_CSTR; }

// Whether entry v holds what letter asks for.
bool entryFits(const sqlda* da, int i, char letter) noexcept {
  const sqlvar& v = da->sqlvar[i];
  if (!v.sqldata || !v.sqlind) return false;
  const int base = SQL_TYP_BASE(v.sqltype);
  switch (letter) {
    case 'i':
      return base == SQL_TYP_INTEGER && v.sqllen == 4;
    case 'd':
      return base == SQL_TYP_FLOAT && v.sqllen == 8;
    case 's':
    case 'S': {
      if (!isString(v.sqltype) || v.sqllen < (letter == 'S' ? 2 : 1)) return false;
      // An input must end within its declared length, so no read passes the buffer.
      if (*v.sqlind != sci_ClientNull && !std::memchr(v.sqldata, '\0', static_cast<size_t>(v.sqllen)))
        return false;
      return true;
    }
    case 'v':
      return base == SQL_TYP_LONG && v.sqllen > 0;
    case 'b': {
      if (base != SQL_TYP_BLOB || !sqldaIsDoubled(da) || i >= da->sqln) return false;
      const sqlvar2* twin = sqldaTwin(const_cast<sqlda*>(da), i);
      return twin->sqllonglen > 0;
    }
    default:
      return false;
  }
}

void copyMessage(const char* text) noexcept {
  const size_t n = text ? strnlen(text, kMaxMessage) : 0;
  std::memcpy(theSqlReturnString, text ? text : "", n);
  theSqlReturnString[n] = '\0';
}

}  // namespace

extern "C" {

void sciSrvrSetup(sqlca* status, sqlda* da) noexcept {
  if (da)
    for (int i = 0; i < da->sqld; ++i)
      if (da->sqlvar[i].sqlind && *da->sqlvar[i].sqlind != sci_ClientNull)
        *da->sqlvar[i].sqlind = sci_ServerNull;
  _theSqlReturnCode = 0;
  theSqlReturnString[0] = '\0';
  if (status) status->sqlcode = 0;
}

void sciSrvrFinish(sqlca*, sqlda* da) noexcept {
  if (!da) return;
  sqlvar& code = entryOf(da, -2);
  *code.sqlind = sci_NotNull;
  std::memcpy(code.sqldata, &_theSqlReturnCode, sizeof _theSqlReturnCode);
  if (theSqlReturnString[0] != '\0') {
    *entryOf(da, -1).sqlind = sci_NotNull;
    sciSrvrDoSetCstr(da, -1, theSqlReturnString);
  }
  for (int i = 0; i < da->sqld; ++i)
    if (da->sqlvar[i].sqlind && *da->sqlvar[i].sqlind == sci_ClientNull)
      *da->sqlvar[i].sqlind = sci_ServerNull;
}

void sciSrvrDoSetCstr(sqlda* da, int32_t slot, const char* text) noexcept {
  sqlvar& v = entryOf(da, slot);
  const size_t room = v.sqllen > 0 ? static_cast<size_t>(v.sqllen) : 0;
  if (room == 0) return;
  size_t n = text ? strnlen(text, room) : 0;
  std::memcpy(v.sqldata, text ? text : "", n);
  if (n == room) n = room - 1;
  v.sqldata[n] = '\0';
}

void sciSrvrDoSetChar(sqlda* da, int32_t slot, const char* bytes, int32_t length) noexcept {
  sqlvar& v = entryOf(da, slot);
  const int32_t room = v.sqllen > 0 ? v.sqllen : 0;
  int32_t n = length < 0 ? 0 : length;
  if (n < room)
    std::memset(v.sqldata + n, ' ', static_cast<size_t>(room - n));
  else
    n = room;
  if (n > 0) std::memcpy(v.sqldata, bytes, static_cast<size_t>(n));
}

void sciSrvrDoSetVchar(sqlda* da, int32_t slot, const char* text) noexcept {
  sqlvar& v = entryOf(da, slot);
  const size_t room = v.sqllen > 0 ? static_cast<size_t>(v.sqllen) : 0;
  size_t n = (text ? strnlen(text, room) : 0) + 1;  // the NUL counts
  if (n > room) n = room;
  const int16_t len = static_cast<int16_t>(n);
  std::memcpy(v.sqldata, &len, sizeof len);
  // The text's bytes, then its NUL when it fits.
  const size_t textBytes = text ? strnlen(text, n) : 0;
  std::memcpy(v.sqldata + sizeof len, text ? text : "", textBytes);
  if (textBytes < n) v.sqldata[sizeof len + textBytes] = '\0';
}

void sciSrvrDoSetErrStr(const char* text) noexcept { copyMessage(text); }

void sciSrvrDoAddErrStr(const char* text) noexcept {
  if (theSqlReturnString[0] == '\0') {
    copyMessage(text);
    return;
  }
  // The separator, then as much of the text as the 4096 characters leave room for.
  size_t used = std::strlen(theSqlReturnString);
  if (used < kMaxMessage) theSqlReturnString[used++] = '\xff';
  const size_t n = text ? strnlen(text, kMaxMessage - used) : 0;
  std::memcpy(theSqlReturnString + used, text ? text : "", n);
  theSqlReturnString[used + n] = '\0';
}

}  // extern "C"

namespace kmx::sci {

const char* returnString() noexcept { return theSqlReturnString; }

bool descriptorFits(const sqlda* da, std::string_view letters, sqlca* status) noexcept {
  bool fits = da && da->sqld == static_cast<int>(letters.size()) && da->sqld <= da->sqln;
  for (int i = 0; fits && i < da->sqld; ++i) fits = entryFits(da, i, letters[static_cast<size_t>(i)]);
  if (!fits && status) {
    status->sqlcode = -804;
    std::memcpy(status->sqlstate, "07002", 5);
  }
  return fits;
}

}  // namespace kmx::sci
