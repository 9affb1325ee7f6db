// sci_client.cpp: the client half of the stored-procedure call interface: descriptor areas
// with the two reserved entries, the parameter setters, the CALL through the run-time and
// the recording of its outcome as one formatted message.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kmxapi.h"
#include "kmxbadm.h"
#include "kmxmsg.h"
#include "kmxsci.h"
#include "rqlapp.h"

struct sqlca sqlca;
char hvFunc[SCI_FUNC_SIZE];
int32_t ErrorCode;
char ErrorString[SCI_ERROR_STRING_SIZE];
int32_t LastSqlcode;
int32_t LastUsercode;
char LastErrorString[SCI_ERROR_STRING_SIZE];

namespace kmx::sci {
namespace {

constexpr int kReserved = 2;            // entries 0 and 1: return code and message
constexpr int32_t kMaxLength = 32767;   // the entry's 16-bit length
constexpr size_t kMaxNameLength = 255;  // procedure names
constexpr char kPackage[] = "KMXCALL3";
constexpr char kNoMessage[] = "ERROR NO MSG";
constexpr size_t kIdentifierLength = 10;  // "KMX0098E: "

// One buffer per parameter -2 .. 7.
char gBuffers[SCI_LAST_BUFFERED + kReserved + 1][SCI_BUFFER_SIZE];

// The entry of parameter ind, or null outside the area's entries in use.
sqlvar* entry(sqlda* da, int32_t ind) {
  if (!da) return nullptr;
  const int32_t e = ind + kReserved;
  if (e < 0 || e >= da->sqld) return nullptr;
  return &da->sqlvar[e];
}

int16_t clampLength(int32_t len) { return static_cast<int16_t>(std::clamp<int32_t>(len, 0, kMaxLength)); }

// The indicators and data lengths live right behind the area, in the same allocation.
struct Tail {
  int32_t* lengths;
  int16_t* inds;
};
Tail tailOf(sqlda* da, int n, bool doubled) {
  char* end = reinterpret_cast<char*>(da) + sqldaSize(n, doubled ? 1 : 0);
  auto* lengths = reinterpret_cast<int32_t*>(end);
  return {lengths, reinterpret_cast<int16_t*>(lengths + n)};
}

}  // namespace
}  // namespace kmx::sci

using namespace kmx::sci;

extern "C" KMX_API int32_t sciClntDoAllocSqlda(struct sqlda** thesqlda, int32_t vars,
                                               int32_t doubled) noexcept {
  if (!thesqlda || vars < 0 || vars > kMaxLength / 2 - kReserved) return 0;
  const int n = static_cast<int>(vars) + kReserved;
  int32_t allocated = 0;
  if (!*thesqlda) {
    const bool twins = doubled == 2;
    const size_t bytes =
        sqldaSize(n, twins ? 1 : 0) + static_cast<size_t>(n) * (sizeof(int32_t) + sizeof(int16_t));
    auto* da = static_cast<sqlda*>(std::calloc(1, bytes));
    if (!da) return 0;
    sqldaInit(da, n, twins ? 1 : 0);
    da->sqld = static_cast<int16_t>(n);
    const Tail tail = tailOf(da, n, twins);
    for (int i = 0; i < n; ++i) {
      sqlvar& v = da->sqlvar[i];
      v.sqltype = SQL_TYP_INTEGER;
      v.sqllen = 4;
      v.sqldata = nullptr;
      v.sqlind = &tail.inds[i];
      v.sqlname.length = 0;
      if (twins) {
        sqlvar2* t = sqldaTwin(da, i);
        t->sqllonglen = 0;
        tail.lengths[i] = 0;
        t->sqldatalen = &tail.lengths[i];
        t->sqldatatype_name.length = 0;
      }
    }
    da->sqlvar[0].sqldata = reinterpret_cast<char*>(&ErrorCode);
    da->sqlvar[1].sqltype = SQL_TYP_CSTR;
    da->sqlvar[1].sqllen = SCI_ERROR_STRING_SIZE;
    da->sqlvar[1].sqldata = ErrorString;
    *thesqlda = da;
    allocated = 1;
  }
  sqlda* da = *thesqlda;
  for (int i = 0; i < std::min<int>(n, da->sqld); ++i)
    if (da->sqlvar[i].sqlind) *da->sqlvar[i].sqlind = sci_ClientNull;
  return allocated;
}

extern "C" KMX_API void sciClntDoSetVchar(struct sqlda* da, int32_t ind, void* v) noexcept {
  sqlvar* e = entry(da, ind);
  if (!e || !v) return;
  e->sqldata = static_cast<char*>(v);
  e->sqllen = clampLength(static_cast<Varchar*>(v)->length);
}

extern "C" KMX_API void sciClntDoSetCstr(struct sqlda* da, int32_t ind, const char* str) noexcept {
  sqlvar* e = entry(da, ind);
  char* buf = sciClntBuf(ind);
  if (!e || !buf) return;
  const size_t n = str ? strnlen(str, SCI_BUFFER_SIZE - 1) : 0;
  if (n) std::memcpy(buf, str, n);
  buf[n] = '\0';
  e->sqldata = buf;
  e->sqllen = static_cast<int16_t>(n + 1);
}

extern "C" KMX_API void sciClntDoSetCstrRet(struct sqlda* da, int32_t ind, char* str, int32_t len) noexcept {
  sqlvar* e = entry(da, ind);
  if (!e) return;
  e->sqldata = str;
  e->sqllen = clampLength(len);
}

extern "C" KMX_API void sciClntDoSetChar(struct sqlda* da, int32_t ind, char* str, int32_t len) noexcept {
  sciClntDoSetCstrRet(da, ind, str, len);
}

extern "C" KMX_API void sciClntDoSetCstrTmp(struct sqlda* da, int32_t ind) noexcept {
  sqlvar* e = entry(da, ind);
  char* buf = sciClntBuf(ind);
  if (!e || !buf) return;
  e->sqldata = buf;
  e->sqllen = SCI_BUFFER_SIZE;
}

extern "C" KMX_API void sciClntDoSetBlob(struct sqlda* da, int32_t ind, char* data, int32_t len,
                                         int32_t size) noexcept {
  sqlvar* e = entry(da, ind);
  if (!e || !sqldaIsDoubled(da)) return;
  e->sqldata = data;
  e->sqllen = 0;
  sqlvar2* t = sqldaTwin(da, ind + kReserved);
  t->sqllonglen = size;
  if (t->sqldatalen) *t->sqldatalen = len;
}

extern "C" KMX_API void sciClntDoSetBlobRet(struct sqlda* da, int32_t ind, char* data,
                                            int32_t size) noexcept {
  sciClntDoSetBlob(da, ind, data, size, size);
}

extern "C" KMX_API char* sciClntBuf(int32_t ind) noexcept {
  if (ind < -kReserved || ind > SCI_LAST_BUFFERED) return nullptr;
  return gBuffers[ind + kReserved];
}

extern "C" KMX_API int32_t sciClntDoCall(const char* func, struct sqlda* da) noexcept {
  if (!func || std::strlen(func) > kMaxNameLength || !da) return -1;
  std::memcpy(hvFunc, func, std::strlen(func) + 1);
  for (int i = 0; i < da->sqld; ++i) da->sqlvar[i].sqltype = SQL_TYP_NULLABLE(da->sqlvar[i].sqltype);
  rqlaCall(kPackage, hvFunc, da, &sqlca);
  return sciClntDoSetError() != 0 ? -1 : 0;
}

extern "C" KMX_API int32_t sciClntDoSetError(void) noexcept {
  LastSqlcode = 0;
  LastUsercode = 0;
  LastErrorString[0] = '\0';
  if (sqlca.sqlcode != 0) {
    LastSqlcode = sqlca.sqlcode;
    kmxaintp(LastErrorString, SCI_ERROR_STRING_SIZE, 0, &sqlca);
    return -1;
  }
  if (ErrorCode == 0) return 0;
  LastUsercode = ErrorCode;
  const long rc = kmx::guard([] {
    // A number outside the catalogue records the bare "ERROR NO MSG": that text has no
    // identifier, so the common formatter would put its first 10 characters in front of it.
    const bool catalogued = ErrorCode > 0 && ErrorCode <= KMX_MESSAGE_COUNT;
    if (!catalogued) {
      std::strcpy(LastErrorString, kNoMessage);
      return;
    }
    // A procedure sends a message of several inserts as the catalogue's text of its code
    // already (its identifier first, without the final line end): that text, ended as the
    // catalogue's text is, so that it reads as one formatted here.
    const char* catalogue = KMXMSGLIST[ErrorCode];
    if (std::strncmp(ErrorString, catalogue, kIdentifierLength) == 0) {
      std::string text(ErrorString, strnlen(ErrorString, SCI_ERROR_STRING_SIZE - 1));
      const size_t n = std::strlen(catalogue);
      if (n > 0 && catalogue[n - 1] == '\n' && (text.empty() || text.back() != '\n')) text += '\n';
      text.resize(std::min(text.size(), static_cast<size_t>(SCI_ERROR_STRING_SIZE - 1)));
      std::memcpy(LastErrorString, text.c_str(), text.size() + 1);
      return;
    }
    // The inserts, split at every 0xFF; missing ones are empty.
    const std::string formatted = kmx::messageWithInserts(
        static_cast<unsigned long>(ErrorCode), KMXMSGLIST[ErrorCode],
        std::string_view(ErrorString, strnlen(ErrorString, SCI_ERROR_STRING_SIZE - 1)));
    std::strncpy(LastErrorString, formatted.c_str(), SCI_ERROR_STRING_SIZE - 1);
    LastErrorString[SCI_ERROR_STRING_SIZE - 1] = '\0';
  });
  (void)rc;
  ErrorCode = 0;
  return -1;
}

extern "C" KMX_API int32_t sciClntSetError(int32_t err, const char* parms) noexcept {
  sqlca.sqlcode = 0;
  ErrorCode = err;
  const size_t n = parms ? strnlen(parms, SCI_ERROR_STRING_SIZE - 1) : 0;
  if (n) std::memcpy(ErrorString, parms, n);
  ErrorString[n] = '\0';
  return sciClntDoSetError();
}

extern "C" KMX_API int32_t sciClntGetErrorCode(int32_t* sqlcode, int32_t* usercode) noexcept {
  if (sqlcode) *sqlcode = LastSqlcode;
  if (usercode) *usercode = LastUsercode;
  return 0;
}

extern "C" KMX_API int32_t sciClntGetErrorMsg(char* msg, int32_t msglen) noexcept {
  if (!msg || msglen < 1) return 0;
  const size_t n = std::min(strnlen(LastErrorString, SCI_ERROR_STRING_SIZE), static_cast<size_t>(msglen - 1));
  std::memcpy(msg, LastErrorString, n);
  msg[n] = '\0';
  return 0;
}
