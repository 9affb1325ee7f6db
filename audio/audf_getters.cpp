// audf_getters.cpp: the audio attribute getters (one entry per result type, the column chosen by
// the specific name the database manager calls it under), the track- and instrument-name
// search, append and the debug echo. A getter prepares one SELECT on its first call and runs it
// for each row's handle; any failure of a first call releases the statement and the connection
// before it returns, since no final call follows it. Before any statement of the object runs,
// _bestCheckAccess of kmxbudf gives the object's metadata tables from the extender's catalogue
// (never the handle's text) and refuses a caller without SELECT (getters) or UPDATE (append) on
// the object's table or column.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "audf_trace_int.h"
#include "audf_udf_int.h"
#include "kmxmsg.h"
#include "kmxmsgs.h"

using namespace kmx::audf;

namespace {

const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

enum class Result { Long, Smallint, Char, FindName };

// The specific names the getter entries serve, with their column.
struct Column {
  const char* specific;  // as the enable procedure defines it (upper case)
  const char* column;    // the attribute column read (with NUMTRACKS for the name search)
  Result kind;           // the entry that serves it
};

const Column kColumns[] = {
    {"RQLAUDIOFINDTRKNME", "TRACKNAMES", Result::FindName},
    {"RQLAUDIOFINDINSTRU", "INSTRUMENTS", Result::FindName},
    {"RQLAUDIOTRACKNAMES", "TRACKNAMES", Result::Char},
    {"RQLAUDIOINSTRU", "INSTRUMENTS", Result::Char},
    {"RQLAUDIOFORMAT", "FORMAT", Result::Char},
    {"RQLAUDIONUMTRACKS", "NUMTRACKS", Result::Smallint},
    {"RQLAUDIOSAMPLERATE", "SAMPLINGRATE", Result::Long},
    {"RQLAUDIOBYTESSEC", "BYTESPERSEC", Result::Long},
    {"RQLAUDIOALIGNVALUE", "ALIGNVALUE", Result::Smallint},
    {"RQLAUDIOBITSPS", "BITSPERSAMPLE", Result::Smallint},
    {"RQLAUDIODURATION", "DURATION", Result::Long},
    {"RQLAUDIOTICKSSEC", "TICKSPERSEC", Result::Smallint},
    {"RQLAUDIONUMCHLS", "NUMCHANNELS", Result::Smallint},
    {"RQLAUDIOTICKSQNOTE", "TICKSPERQNOTE", Result::Smallint},
};

constexpr size_t kNamesBuffer = KMX_AUDIO_NAMES + 1;

// The handle's identity and partition, bound as the SELECT's markers.
struct GetterMISC {
  char identity[36];
  int32_t identityLen;
  int32_t partition;
  int32_t partitionLen;
};

// A getter's working state, from its first call to its final call.
struct _WorkPad {
  USEStatementHandle hstmt = nullptr;
  GetterMISC misc{};
  SQLINTEGER outLen = SQL_NULL_DATA;  // the fetched value's length, or SQL_NULL_DATA
  SQLINTEGER valLen = SQL_NULL_DATA;  // NUMTRACKS of the name search
  int16_t shortVal = 0;
  int32_t longVal = 0;
  char charVal[kNamesBuffer] = {};
  bool found = false;  // the last fetch found the handle's row
  const Column* column = nullptr;
  char attrTable[28] = {};  // the attribute metadata table the getter reads (the catalogue's)
};

// The handle's database, attribute table and identity, when it is a valid audio handle of the
// statement's own database.
bool decodeAudioHandle(const char* handle, std::string* db, std::string* table, std::string* baseTable) {
  unsigned char server[64] = {}, base[64] = {}, attr[64] = {}, extender[16] = {}, ident[40] = {};
  if (handle == nullptr ||
      _bestDecodeHandle(u(handle), server, base, attr, nullptr, nullptr, nullptr, extender, ident) != 0)
    return false;
  if (std::strcmp(reinterpret_cast<char*>(extender), kExtender) != 0) return false;
  if (!currentDatabase(reinterpret_cast<char*>(server))) return false;
  *db = reinterpret_cast<char*>(server);
  *table = reinterpret_cast<char*>(attr);
  if (baseTable != nullptr) *baseTable = reinterpret_cast<char*>(base);
  return true;
}

_WorkPad* work(SCRATCHPAD* sp) { return static_cast<_WorkPad*>(mediaPointer(sp)); }

// The catalogue's tables of the object handle names, when the caller holds right on it: 0, or
// -38704 (right missing) or -38610 (no enabled table) with SQLSTATE and message set.
int32_t checkAccess(SCRATCHPAD* sp, const char* handle, int16_t right, MEDIA_TABLES* tables, char* sqlstate,
                    char* msgtext) {
  const int16_t rc =
      _bestCheckAccess(sp, _bestScratchConnection(sp), u(handle), right, tables, sqlstate, msgtext);
  if (rc == 0) return 0;
  return rc == KMX_RC_NO_PRIVILEGE ? -38704 : -38610;
}

// KMX0208E with the statement's SQLCODE and state, then the server's text, within 70 bytes.
int32_t udfGetError(SCRATCHPAD* sp, USEStatementHandle st, char* msgtext) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR text[1126] = {};
  SQLSMALLINT len = 0;
  const int32_t rc =
      _bestGetError(_bestScratchConnection(sp), st, state, &native, text, sizeof text - 1, &len);
  if (kmx::mediaudf::reportNoAnswer(state, native, rc, msgtext)) return rc;
  const std::string code = std::to_string(native);
  const char* full =
      _bestGetMessage(208, KMX0208E_msg, "kmxmsg.dll", code.c_str(), reinterpret_cast<char*>(state), nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string s = full != nullptr && std::strlen(full) > 10 ? std::string(full + 10) : std::string();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  s = std::string(msgtext) + s + " " + reinterpret_cast<char*>(text);
  if (s.size() > SQLUDF_MSGTEXT_LEN) s.resize(SQLUDF_MSGTEXT_LEN);
  std::memcpy(msgtext, s.c_str(), s.size() + 1);
  return rc;
}

int32_t udfLastCall(SCRATCHPAD* sp) {
  int32_t rc = 0;
  _bestReleaseAccess(sp);
  if (_WorkPad* w = work(sp)) {
    if (w->hstmt != nullptr) rc = _bestFreeStmt(w->hstmt, SQL_DROP);
    delete w;
    setMediaPointer(sp, nullptr);
  }
  if (USESessionHandle h = _bestScratchConnection(sp)) {
    _bestTransact(h, SQL_ROLLBACK);
    rc = _bestDisconnect(h);
    _bestSetScratchConnection(sp, nullptr);
  }
  return rc;
}

int32_t udfFirstCall(Result kind, const char* handle, char* sqlstate, const char* specname, char* msgtext,
                     SCRATCHPAD* sp) {
  const Column* col = nullptr;
  for (const Column& c : kColumns)
    if (specname != nullptr && c.kind == kind && std::strcmp(c.specific, specname) == 0) col = &c;
  if (col == nullptr) {
    setCatalogue(sqlstate, msgtext, "38676", 129, KMX0129E_msg, specname != nullptr ? specname : "");
    return -12999;
  }
  std::string db, handleTable;
  if (!decodeAudioHandle(handle, &db, &handleTable, nullptr)) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    return -38610;
  }
  auto* w = new (std::nothrow) _WorkPad();
  if (w == nullptr) {
    setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  setMediaPointer(sp, w);
  w->column = col;
  w->misc.identityLen = 33;
  w->misc.partitionLen = 4;
  USESessionHandle h = nullptr;
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(&db[0]), 0, &h) < 0 || h == nullptr) {
    kmx::mediaudf::setNoServer(sqlstate, msgtext, db.c_str());
    return -38615;
  }
  _bestSetScratchConnection(sp, h);
  // The table the query reads is the catalogue's, and the caller must be allowed to read it.
  MEDIA_TABLES tables;
  if (int32_t rc = checkAccess(sp, handle, KMX_ACCESS_READ, &tables, sqlstate, msgtext); rc != 0) return rc;
  std::snprintf(w->attrTable, sizeof w->attrTable, "%s", tables.attrTable);
  const std::string table = w->attrTable;
  // published: the statement texts of the getters.
  const std::string sql = kind == Result::FindName
                              ? "select NUMTRACKS, " + std::string(col->column) + " from " + table +
                                    " where identity = ? and PARTITION(PK)=?"
                              : "select " + std::string(col->column) + " from " + table +
                                    " where identity = ? and PARTITION(PK)= ?";
  std::string text = sql + " FOR FETCH ONLY";
  if (_bestAllocStmt(h, &w->hstmt) < 0 || w->hstmt == nullptr) {
    setCatalogue(sqlstate, msgtext, "38617", 71, KMX0071E_msg, db.c_str());
    return -38617;
  }
  USEStatementHandle st = w->hstmt;
  if (_bestPrepare(st, reinterpret_cast<SQLCHAR*>(&text[0]), SQL_NTS) < 0) {
    setError(sqlstate, msgtext, "38623", "");
    udfGetError(sp, st, msgtext);
    return -38623;
  }
  if (_bestSetParam(st, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, w->misc.identity, &w->misc.identityLen) < 0 ||
      _bestSetParam(st, 2, SQL_C_LONG, SQL_INTEGER, 4, 0, &w->misc.partition, &w->misc.partitionLen) < 0) {
    setError(sqlstate, msgtext, "38622", "");
    udfGetError(sp, st, msgtext);
    return -38622;
  }
  int32_t rc;
  switch (kind) {
    case Result::Smallint:
      rc = _bestBindCol(st, 1, SQL_C_SHORT, &w->shortVal, 2, &w->outLen);
      break;
    case Result::Long:
      rc = _bestBindCol(st, 1, SQL_C_LONG, &w->longVal, 4, &w->outLen);
      break;
    case Result::Char:
      rc = _bestBindCol(st, 1, SQL_C_CHAR, w->charVal,
                        std::strcmp(col->column, "FORMAT") == 0 ? 9 : static_cast<SQLINTEGER>(kNamesBuffer),
                        &w->outLen);
      break;
    default:
      rc = _bestBindCol(st, 1, SQL_C_SHORT, &w->shortVal, 2, &w->valLen);
      if (rc >= 0) rc = _bestBindCol(st, 2, SQL_C_CHAR, w->charVal, kNamesBuffer, &w->outLen);
      break;
  }
  if (rc < 0) {
    setError(sqlstate, msgtext, "38619", "");
    udfGetError(sp, st, msgtext);
    return -38619;
  }
  return 0;
}

int32_t udfNextCall(const char* handle, char* sqlstate, char* msgtext, SCRATCHPAD* sp) {
  _WorkPad* w = work(sp);
  // Every row's handle is checked before it reaches the statement.
  std::string db, table;
  long partition = 0;
  unsigned char identity[34] = {};
  if (!decodeAudioHandle(handle, &db, &table, nullptr) ||
      _bestGetIdentityFromHandle(u(handle), identity, nullptr, &partition, nullptr) != 0) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    return -38610;
  }
  // Every row's object: the table the query reads, and the caller's right on its column (the
  // verdicts are kept for the statement).
  MEDIA_TABLES tables;
  if (int32_t rc = checkAccess(sp, handle, KMX_ACCESS_READ, &tables, sqlstate, msgtext); rc != 0) return rc;
  if (std::strcmp(tables.attrTable, w->attrTable) != 0) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    return -38610;
  }
  std::memcpy(w->misc.identity, identity, 34);
  w->misc.identityLen = static_cast<int32_t>(strnlen(w->misc.identity, 33));
  w->misc.partition = static_cast<int32_t>(partition);
  // Nothing of an earlier row may stand for this one.
  w->shortVal = 0;
  w->longVal = 0;
  w->charVal[0] = '\0';
  w->outLen = SQL_NULL_DATA;
  w->valLen = SQL_NULL_DATA;
  w->found = false;
  USEStatementHandle st = w->hstmt;
  if (_bestExecute(st) < 0) {
    setError(sqlstate, msgtext, "38624", "");
    udfGetError(sp, st, msgtext);
    return -38624;
  }
  const int32_t rc = _bestFetch(st);
  if (rc < 0) {
    setError(sqlstate, msgtext, "38626", "");
    udfGetError(sp, st, msgtext);
    _bestFreeStmt(st, SQL_CLOSE);
    return -38626;
  }
  w->found = rc == 0;
  if (_bestFreeStmt(st, SQL_CLOSE) < 0) {
    setCatalogue(sqlstate, msgtext, "38618", 138, KMX0138E_msg);
    udfGetError(sp, st, msgtext);
    return -38618;
  }
  return 0;
}

// The frame of the getters: the work pad of this row, or null when the result stays NULL.
_WorkPad* getter(Result kind, const char* handle, const sqludf_nullind* handleInd, sqludf_nullind* resultInd,
                 char* sqlstate, const char* specname, char* msgtext, SCRATCHPAD* sp,
                 const sqludf_call_type* call) {
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL) {
    udfLastCall(sp);
    return nullptr;
  }
  if (*handleInd < 0) return nullptr;
  int32_t rc = 0;
  if (*call == SQLUDF_FIRST_CALL || work(sp) == nullptr)
    rc = udfFirstCall(kind, handle, sqlstate, specname, msgtext, sp);
  if (rc == 0) rc = udfNextCall(handle, sqlstate, msgtext, sp);
  if (rc != 0) {
    // The host makes no final call after a failed first call; a later row's failure ends the
    // statement, whose final call then finds nothing.
    udfLastCall(sp);
    return nullptr;
  }
  _WorkPad* w = work(sp);
  return w->found ? w : nullptr;
}

// The slot (from 1) in which name lies wholly, -1 when none: slots of the width the MIDI reader
// gives numTracks tracks.
int16_t findSlot(std::string text, std::string name, int numTracks) {
  if (numTracks <= 0 || name.empty()) return -1;
  const size_t width = numTracks <= 100 ? KMX_AUDIO_NAMES / static_cast<size_t>(numTracks) : 15;
  if (name.size() > width) return -1;
  ConvertToUpper(reinterpret_cast<unsigned char*>(&text[0]));
  ConvertToUpper(reinterpret_cast<unsigned char*>(&name[0]));
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (at % width + name.size() <= width) return static_cast<int16_t>(at / width + 1);
  }
  return -1;
}

}  // namespace

#define AUDF_GETTER_TAIL                                                                  \
  char *sqlstate, const char *fname, const char *specname, char *msgtext, SCRATCHPAD *sp, \
      const sqludf_call_type *call

extern "C" {

KMX_API void _dbaLong(const char* handle, int32_t* result, const sqludf_nullind* handleInd,
                      sqludf_nullind* resultInd, AUDF_GETTER_TAIL) noexcept {
  TraceScope t(sp, 14, {piece(handle, handleInd)}, fname, specname, {*handleInd}, call, sqlstate, msgtext);
  if (_WorkPad* w =
          getter(Result::Long, handle, handleInd, resultInd, sqlstate, specname, msgtext, sp, call)) {
    *result = w->outLen == SQL_NULL_DATA ? 0 : w->longVal;  // a NULL column reads 0
    *resultInd = 0;
  }
}

KMX_API void _dbaSmallint(const char* handle, int16_t* result, const sqludf_nullind* handleInd,
                          sqludf_nullind* resultInd, AUDF_GETTER_TAIL) noexcept {
  TraceScope t(sp, 15, {piece(handle, handleInd)}, fname, specname, {*handleInd}, call, sqlstate, msgtext);
  if (_WorkPad* w =
          getter(Result::Smallint, handle, handleInd, resultInd, sqlstate, specname, msgtext, sp, call)) {
    *result = w->outLen == SQL_NULL_DATA ? 0 : w->shortVal;
    *resultInd = 0;
  }
}

KMX_API void _dbaChar(const char* handle, char* result, const sqludf_nullind* handleInd,
                      sqludf_nullind* resultInd, AUDF_GETTER_TAIL) noexcept {
  TraceScope t(sp, 12, {piece(handle, handleInd)}, fname, specname, {*handleInd}, call, sqlstate, msgtext);
  _WorkPad* w = getter(Result::Char, handle, handleInd, resultInd, sqlstate, specname, msgtext, sp, call);
  if (w == nullptr || w->outLen < 0) return;
  const size_t n = strnlen(w->charVal, KMX_AUDIO_NAMES);
  std::memcpy(result, w->charVal, n);
  result[n] = '\0';
  *resultInd = 0;
}

KMX_API void _dbaFindName(const char* handle, const sqludf_lvarchar* name, int16_t* result,
                          const sqludf_nullind* handleInd, const sqludf_nullind* nameInd,
                          sqludf_nullind* resultInd, AUDF_GETTER_TAIL) noexcept {
  TraceScope t(sp, 13, {piece(handle, handleInd), piece(name, nameInd)}, fname, specname,
               {*handleInd, *nameInd}, call, sqlstate, msgtext);
  _WorkPad* w = getter(Result::FindName, handle, handleInd, resultInd, sqlstate, specname, msgtext, sp, call);
  if (w == nullptr || w->outLen <= 0) return;
  *resultInd = 0;
  *result = -1;
  if (*nameInd < 0 || name == nullptr || w->valLen == SQL_NULL_DATA) return;
  kmx::guard([&] {
    *result = findSlot(std::string(w->charVal, strnlen(w->charVal, KMX_AUDIO_NAMES)),
                       std::string(name->data, name->length), w->shortVal);
  });
}

KMX_API void _dbaDebug(const char* arg, char* result, const sqludf_nullind* argInd, sqludf_nullind* resultInd,
                       AUDF_GETTER_TAIL) noexcept {
  TraceScope t(sp, 24, {piece(arg, argInd)}, fname, specname, {*argInd}, call, sqlstate, msgtext);
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL || *argInd < 0) return;
  const size_t n = strnlen(arg, 70);
  std::memcpy(result, arg, n);
  result[n] = '\0';
  *resultInd = 0;
}

// append: returns its handle and changes nothing; the handle is still decoded and checked, and
// the caller must hold UPDATE on the object's table or column, as for the other media's append
// (its first call connects for the check; the final call or a failure releases the verdicts and
// the connection).
KMX_API void _rqlaudioAppend(const char* handle, const sqludf_locator* data, const int32_t* last,
                             char* result, const sqludf_nullind* handleInd, const sqludf_nullind* dataInd,
                             const sqludf_nullind* lastInd, sqludf_nullind* resultInd,
                             AUDF_GETTER_TAIL) noexcept {
  TraceScope t(sp, 11, {piece(handle, handleInd), piece(data, dataInd), piece(last, lastInd)}, fname,
               specname, {*handleInd, *dataInd, *lastInd}, call, sqlstate, msgtext);
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL) {
    udfLastCall(sp);
    return;
  }
  if (*handleInd < 0) return;
  std::string db, table;
  if (!decodeAudioHandle(handle, &db, &table, nullptr)) {
    setError(sqlstate, msgtext, "38610", std::string(handle, strnlen(handle, 60)));
    udfLastCall(sp);
    return;
  }
  if (_bestScratchConnection(sp) == nullptr) {
    USESessionHandle h = nullptr;
    if (_bestConnect(reinterpret_cast<SQLCHAR*>(&db[0]), 0, &h) < 0 || h == nullptr) {
      kmx::mediaudf::setNoServer(sqlstate, msgtext, db.c_str());
      return;
    }
    _bestSetScratchConnection(sp, h);
  }
  // The object's tables are the catalogue's; every row's must be the first row's.
  MEDIA_TABLES tables;
  if (checkAccess(sp, handle, KMX_ACCESS_UPDATE, &tables, sqlstate, msgtext) != 0) {
    udfLastCall(sp);
    return;
  }
  if (work(sp) == nullptr) {
    auto* w = new (std::nothrow) _WorkPad();
    if (w == nullptr) {
      setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
      udfLastCall(sp);
      return;
    }
    setMediaPointer(sp, w);
    std::snprintf(w->attrTable, sizeof w->attrTable, "%s", tables.attrTable);
  } else if (std::strcmp(tables.attrTable, work(sp)->attrTable) != 0) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    udfLastCall(sp);
    return;
  }
  const size_t n = strnlen(handle, 250);
  std::memcpy(result, handle, n);
  result[n] = '\0';
  *resultInd = *handleInd;
}

}  // extern "C"
