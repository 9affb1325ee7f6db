// benbl_migrate.cpp: the exports the database migration program calls on a connection it
// opened directly through the call-level interface: the handle of the previous layout in the
// current one, the base UDF definitions of an extender, and the column triggers of a table.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "benbl_int.h"
#include "kmxbrpc.h"

using namespace kmx::benbl;

namespace {

// SQLError of a handle into sqlcode and the message (at most max - 1 bytes and a NUL).
void cliError(SQLHENV env, SQLHDBC dbc, SQLHSTMT st, int32_t* sqlcode, char* msg, size_t max) {
  // Only the native code and the message text are passed on. The SQLSTATE is read and dropped. The
  // text is cut to max - 1 bytes, so with max 100 a 300-character text arrives as its first 99
  // bytes and a NUL.
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  SQLSMALLINT len = 0;
  SQLError(env, dbc, st, state, &native, text, sizeof text, &len);
  if (sqlcode) *sqlcode = native;
  if (msg && max > 0) {
    const size_t n = std::min(std::strlen(reinterpret_cast<char*>(text)), max - 1);
    std::memcpy(msg, text, n);
    msg[n] = '\0';
  }
}

}  // namespace

// The old handle needs a colon at each of nine fixed offsets within its first 180 bytes, or the
// call fails before writing anything. The new handle is then filled with blanks, gets colons at
// its own nine offsets, and has fields copied in by position. newHandle must hold 199 bytes, since
// all 199 are blanked even though the text ends at 177. newIdentity must hold 34 bytes: it
// receives the first 33 and a NUL.
extern "C" KMX_API int16_t BuildVersion5Handle(const char* oldHandle, const char* newBaseMetaTable,
                                               char* newHandle, char* newIdentity) {
  if (!oldHandle) return KMX_RC_BAD_HANDLE;
  const size_t oldLen = strnlen(oldHandle, 180);
  for (size_t at : {8, 17, 26, 39, 58, 77, 108, 127, 146})
    if (at >= oldLen || oldHandle[at] != ':') return KMX_RC_BAD_HANDLE;
  if (newHandle) {
    std::memset(newHandle, ' ', 199);
    for (size_t at : {33, 52, 65, 74, 83, 94, 103, 122, 143}) newHandle[at] = ':';
    newHandle[177] = '\0';
    // Copies n bytes from old offset from to new offset to, and stops at the old handle's end, so
    // a short field keeps its blanks. For example, copy(34, 18, 8) moves old bytes 18 to 25 into
    // new bytes 34 to 41.
    auto copy = [&](size_t to, size_t from, size_t n) {
      for (size_t i = 0; i < n && from + i < oldLen; ++i) newHandle[to + i] = oldHandle[from + i];
    };
    copy(34, 18, 8);
    std::memcpy(newHandle + 66, "TAVOSYS ", 8);
    copy(75, 40, 8);
    // Only text more than 8 characters past the first dot is used, at most 10 characters of it. If
    // the part after the dot has 12 characters, its last 4 go to offset 84. Without a dot, or with
    // 8 characters or fewer, those bytes stay blank.
    if (newBaseMetaTable) {
      const char* dot = std::strchr(newBaseMetaTable, '.');
      if (dot && std::strlen(dot + 1) > 8) {
        const char* suffix = dot + 1 + 8;
        const size_t n = std::min<size_t>(std::strlen(suffix), 10);
        std::memcpy(newHandle + 84, suffix, n);
      }
    }
    copy(95, 78, 8);
    copy(104, 109, 18);
    copy(0, 0, 8);
    copy(8, 9, 6);
    copy(14, 128, 18);
    if (newIdentity) {
      std::memset(newIdentity, 0, 34);
      std::memcpy(newIdentity, newHandle, 33);
    }
  }
  return 0;
}

extern "C" KMX_API int16_t _dbbDropFunctions(SQLHENV, SQLHDBC hdbc, const char* extName, int32_t* sqlcode,
                                             char* szErrorMsg, int16_t cbErrorMsgMax) {
  // The drops report into this 1025-byte buffer first, and the caller's buffer gets at most
  // cbErrorMsgMax - 1 bytes of it. Once the statement is allocated the result is 0, even when a
  // failed drop left a message.
  std::string msg(1025, '\0');
  CliRunner r(hdbc, sqlcode, msg.data());
  if (r.allocated() != 0) {
    if (szErrorMsg && cbErrorMsgMax > 0)
      std::snprintf(szErrorMsg, static_cast<size_t>(cbErrorMsgMax), "%s", msg.c_str());
    return static_cast<int16_t>(r.allocated());
  }
  dropUdfsAll(r, norm(extName, 8, false));
  if (szErrorMsg && cbErrorMsgMax > 0 && msg[0])
    std::snprintf(szErrorMsg, static_cast<size_t>(cbErrorMsgMax), "%s", msg.c_str());
  return 0;
}

extern "C" KMX_API int16_t _dbbCreateFunctions(SQLHENV, SQLHDBC hdbc, const char* extName, int32_t* sqlcode,
                                               char* szErrorMsg, int16_t) {
  CliRunner r(hdbc, sqlcode, szErrorMsg);
  if (r.allocated() != 0) return static_cast<int16_t>(r.allocated());
  // A null name becomes the empty string, and the same name is given in both of createUdfs' name
  // positions.
  const std::string ext = extName ? extName : "";
  return static_cast<int16_t>(createUdfs(r, ext, ext));
}

extern "C" KMX_API int16_t DBDropTriggers(SQLHENV henv, SQLHDBC hdbc, const char* extender,
                                          const char* tabschema, const char* tabname, int32_t* sqlcode,
                                          char* errMsgText, int16_t errMsgTextSZ) {
  // A size of zero or less falls back to 1025, so errMsgText must then hold 1025 bytes.
  const size_t max = errMsgTextSZ > 0 ? static_cast<size_t>(errMsgTextSZ) : 1025;
  if (errMsgText) errMsgText[0] = '\0';
  const std::string query =
      fmt("SELECT TRIGGERNAME FROM TAVOSYS.%sTRIGGERS WHERE TQUALIFIER='%s' AND TNAME='%s'", extender,
          tabschema, tabname);
  // q keeps the trigger list's cursor open through the fetches, and d runs each DROP, so the drops
  // never run on the statement being fetched.
  SQLHSTMT q = 0, d = 0;
  if (SQLAllocStmt(hdbc, &q) != SQL_SUCCESS) {
    cliError(henv, hdbc, 0, sqlcode, errMsgText, max);
    return -1;
  }
  if (SQLAllocStmt(hdbc, &d) != SQL_SUCCESS) {
    cliError(henv, hdbc, 0, sqlcode, errMsgText, max);
    SQLFreeStmt(q, SQL_DROP);
    return -1;
  }
  int16_t queryRc = 0, dropRc = 0;
  std::string text = query;
  _bestEnableLog(text.c_str(), 0);
  char name[29] = {0};
  SQLINTEGER len = 0;
  if (SQLExecDirect(q, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS) != SQL_SUCCESS ||
      SQLBindCol(q, 1, SQL_C_CHAR, name, sizeof name, &len) != SQL_SUCCESS) {
    cliError(henv, hdbc, q, sqlcode, errMsgText, max);
    queryRc = -1;
  }
  while (queryRc == 0) {
    const SQLRETURN f = SQLFetch(q);
    if (f == SQL_NO_DATA_FOUND) break;
    if (f != SQL_SUCCESS && f != SQL_SUCCESS_WITH_INFO) {
      cliError(henv, hdbc, q, sqlcode, errMsgText, max);
      queryRc = -1;
      break;
    }
    // A name from the trigger list goes into the statement only as [schema.]name of ordinary
    // identifiers; another text names no trigger of ours and is passed.
    const std::string trigger = trimRight(name);
    const size_t dot = trigger.find('.');
    if (!kmx::nbase::isOrdinaryIdentifier(trigger.substr(0, dot)) ||
        (dot != std::string::npos && !kmx::nbase::isOrdinaryIdentifier(trigger.substr(dot + 1))))
      continue;
    std::string drop = "DROP TRIGGER " + trigger;
    _bestEnableLog(drop.c_str(), 0);
    if (SQLExecDirect(d, reinterpret_cast<SQLCHAR*>(drop.data()), SQL_NTS) != SQL_SUCCESS) {
      int32_t code = 0;
      cliError(henv, hdbc, d, &code, errMsgText, max);
      if (sqlcode) *sqlcode = code;
      // -204, a trigger already gone, lets the loop go on, but its code and message stay in
      // sqlcode and errMsgText. Any other drop failure ends the loop.
      if (code != -204) {
        dropRc = -1;
        break;
      }
    }
  }
  // The list's rows are deleted only when every listed trigger was dropped or already gone, so a
  // failed run keeps the names for the next one. The delete's own result is not checked. d's
  // cursor is closed before it takes the new statement.
  if (queryRc == 0 && dropRc == 0) {
    SQLFreeStmt(d, SQL_CLOSE);
    std::string del = fmt("DELETE FROM TAVOSYS.%sTRIGGERS WHERE TQUALIFIER='%s' AND TNAME='%s'", extender,
                          tabschema, tabname);
    _bestEnableLog(del.c_str(), 0);
    SQLExecDirect(d, reinterpret_cast<SQLCHAR*>(del.data()), SQL_NTS);
  }
  SQLFreeStmt(q, SQL_DROP);
  SQLFreeStmt(d, SQL_DROP);
  return queryRc != 0 ? queryRc : dropRc;
}

extern "C" KMX_API int16_t DBCreateTriggers(SQLHENV henv, SQLHDBC hdbc, const char* dbname,
                                            const char* extender, const char* tabschema, const char* tabname,
                                            const char* colname, const char* baseTable, const char* attrTable,
                                            int32_t* sqlcode, char* errMsgText, int16_t) {
  // TAVOSYS is given as the schema and the extender name fills two positions. The message buffer's
  // size is not passed on.
  return _bestCreateTriggers(nullptr, nullptr, henv, hdbc, 1, dbname, "TAVOSYS", extender, extender,
                             tabschema, tabname, colname, 'N', baseTable, attrTable, sqlcode, errMsgText);
}
