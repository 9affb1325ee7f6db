// vudf_getters.cpp: the video attribute getters (_dbvLong, _dbvSmallint, _dbvChar,
// _dbvLongVarchar, the column chosen by the specific name), the thumbnail update, append with
// its recomputation of the playing time, and the two debug entries.
//
// Every function that connects for a handle first checks that the handle is a video handle of
// the statement's own database (currentDatabase of kmxbudf), before any connection. Before any
// statement of the object runs, _bestCheckAccess of kmxbudf gives the object's metadata tables
// from the extender's catalogue (never the handle's text) and refuses a caller without SELECT
// (getters) or UPDATE (thumbnail update, append) on the object's table or column.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kmxmsg.h"
#include "kmxmsgs.h"
#include "kmxtrace.h"
#include "kmxvudf.h"
#include "vudf_int.h"

#define VUDF_EXPORT extern "C" __attribute__((visibility("default")))
#define VUDF_TAIL                                                                         \
  char *sqlstate, const char *fname, const char *specname, char *msgtext, SCRATCHPAD *sp, \
      const sqludf_call_type *call

namespace {

using kmx::vudf::getError;
using kmx::vudf::piece;
using kmx::vudf::prepare;
using kmx::vudf::setCatalogue;
using kmx::vudf::setError;
using kmx::vudf::TracePiece;

const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// The fields of a video handle of the statement's database.
struct Handle {
  char database[64] = {};
  char baseTable[64] = {};
  char attrTable[64] = {};
  char identity[40] = {};
};

// Decodes a video handle of the statement's own database; false otherwise.
bool decodeVideoHandle(const char* handle, Handle* h) {
  unsigned char extender[16] = {};
  if (handle == nullptr ||
      _bestDecodeHandle(u(handle), reinterpret_cast<unsigned char*>(h->database),
                        reinterpret_cast<unsigned char*>(h->baseTable),
                        reinterpret_cast<unsigned char*>(h->attrTable), nullptr, nullptr, nullptr, extender,
                        reinterpret_cast<unsigned char*>(h->identity)) != 0)
    return false;
  return std::strcmp(reinterpret_cast<char*>(extender), "RQLVIDEO") == 0 && currentDatabase(h->database) != 0;
}

// The catalogue's tables of the object handle names, when the caller holds right on it: 0, or
// -38704 (right missing) or -38610 (no enabled table) with SQLSTATE and message set.
int32_t checkAccess(SCRATCHPAD* sp, const char* handle, int16_t right, MEDIA_TABLES* tables, char* sqlstate,
                    char* msgtext) {
  const int16_t rc =
      _bestCheckAccess(sp, _bestScratchConnection(sp), u(handle), right, tables, sqlstate, msgtext);
  if (rc == 0) return 0;
  return rc == KMX_RC_NO_PRIVILEGE ? -38704 : -38610;
}

// SQLSTATE 38610 with the handle's first 60 characters as message.
void badHandle(char* sqlstate, char* msgtext, const char* handle) {
  setError(sqlstate, msgtext, "38610",
           handle != nullptr ? std::string(handle, strnlen(handle, 60)) : std::string());
}

// The server's error of the scratchpad's connection behind an SQLSTATE.
int32_t serverError(SCRATCHPAD* sp, char* sqlstate, char* msgtext, const char* state, int32_t rc) {
  setError(sqlstate, msgtext, state, "");
  getError(sp, msgtext);
  return rc;
}

// Ends the scratchpad's connection: rollback (when asked), disconnect.
void endConnection(SCRATCHPAD* sp, bool rollback) {
  if (USESessionHandle h = _bestScratchConnection(sp)) {
    if (rollback) _bestTransact(h, SQL_ROLLBACK);
    _bestDisconnect(h);
    _bestSetScratchConnection(sp, nullptr);
  }
}

void drop(void*& stmt) {
  if (stmt != nullptr) _bestFreeStmt(static_cast<USEStatementHandle>(stmt), SQL_DROP);
  stmt = nullptr;
}

// ---- getters --------------------------------------------------------------------------------

enum class Bind { Long, Short, Char, Bytes };

struct Column {
  const char* specific;
  const char* column;
  int number;
};

// The staging table of the video extender's attribute rows.
constexpr char kAttrStaging[] = "TAVOSYS.RQLVIDEOATTRIMPORT";

// The state of one getter reference. The statement's own record at a fixed address: the result
// column and the identity are bound to its fields.
struct GetterPad {
  void* stmt = nullptr;
  void* stmtDel = nullptr;  // the thumbnail update's DELETE
  SQLINTEGER intLen = 4;
  Bind bind = Bind::Long;
  SQLINTEGER outLen = -1;
  int32_t longVal = 0;
  uint16_t shortVal = 0;
  char charVal[9] = {};
  char* longvarp = nullptr;  // 32700 bytes
  char identity[36] = {};
  SQLINTEGER identityLen = 33;
  RQLVIDEOTHUMBNAIL* pThumbnail = nullptr;  // the thumbnail update's argument copy
  SQLINTEGER thumbnailLen = -1;
  char attrTable[28] = {};  // the attribute metadata table the getter reads (the catalogue's)
};

GetterPad* getterPad(SCRATCHPAD* sp) { return reinterpret_cast<GetterPad*>(_vVideoPad(sp)); }

void getterFinal(SCRATCHPAD* sp, bool rollback = true) {
  _bestReleaseAccess(sp);
  if (GetterPad* p = getterPad(sp)) {
    drop(p->stmt);
    drop(p->stmtDel);
    std::free(p->longvarp);
    std::free(p->pThumbnail);
    delete p;
    _vSetVideoPad(sp, nullptr);
  }
  endConnection(sp, rollback);
}

Bind bindOf(int number) {
  switch (number) {
    case 8:
    case 9:
    case 12:
    case 14:
    case 15:
    case 17:
      return Bind::Long;
    case 4:
    case 6:
      return Bind::Char;
    case 16:
      return Bind::Bytes;
    default:
      return Bind::Short;
  }
}

int32_t getterFirst(const char* handle, const Column& col, char* sqlstate, char* msgtext, SCRATCHPAD* sp) {
  Handle h;
  if (!decodeVideoHandle(handle, &h)) {
    badHandle(sqlstate, msgtext, handle);
    return -38610;
  }
  auto* p = new (std::nothrow) GetterPad();
  if (p == nullptr) {
    setError(sqlstate, msgtext, "38601", "Internal memory allocation fail");
    return -38601;
  }
  _vSetVideoPad(sp, reinterpret_cast<_VideoPad*>(p));
  p->bind = bindOf(col.number);
  USESessionHandle c = nullptr;
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(h.database), 0, &c) < 0 || c == nullptr) {
    kmx::mediaudf::setNoServer(sqlstate, msgtext, h.database);
    return -38615;
  }
  _bestSetScratchConnection(sp, c);
  // The table the query reads is the catalogue's, and the caller must be allowed to read it.
  MEDIA_TABLES tables;
  if (int32_t rc = checkAccess(sp, handle, KMX_ACCESS_READ, &tables, sqlstate, msgtext); rc != 0) return rc;
  std::snprintf(p->attrTable, sizeof p->attrTable, "%s", tables.attrTable);
  USEStatementHandle st = nullptr;
  if (_bestAllocStmt(c, &st) < 0 || st == nullptr) {
    setError(sqlstate, msgtext, "38617", "Internal allocate fail");
    return -38617;
  }
  p->stmt = st;
  char sql[256];
  std::snprintf(sql, sizeof sql, "select %s from %s where identity = ? FOR FETCH ONLY", col.column,
                p->attrTable);
  if (int32_t rc = prepare(sp, st, sql, sqlstate, msgtext); rc != 0) return rc;
  if (_bestSetParam(st, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, p->identity, &p->identityLen) < 0)
    return serverError(sp, sqlstate, msgtext, "38622", -38622);
  int32_t rc = 0;
  switch (p->bind) {
    case Bind::Long:
      rc = _bestBindCol(st, 1, SQL_C_LONG, &p->longVal, 4, &p->outLen);
      break;
    case Bind::Short:
      rc = _bestBindCol(st, 1, SQL_C_USHORT, &p->shortVal, 2, &p->outLen);
      break;
    case Bind::Char:
      rc = _bestBindCol(st, 1, SQL_C_CHAR, p->charVal, 9, &p->outLen);
      break;
    case Bind::Bytes:
      p->longvarp = static_cast<char*>(std::malloc(KMX_VTHUMB_MAX));
      if (p->longvarp == nullptr) {
        setError(sqlstate, msgtext, "38601", "Internal memory allocation fail");
        return -38601;
      }
      rc = _bestBindCol(st, 1, SQL_C_BINARY, p->longvarp, KMX_VTHUMB_MAX, &p->outLen);
      break;
  }
  if (rc < 0) return serverError(sp, sqlstate, msgtext, "38619", -38619);
  return 0;
}

int32_t getterRow(const char* handle, char* sqlstate, char* msgtext, SCRATCHPAD* sp) {
  GetterPad* p = getterPad(sp);
  Handle h;
  unsigned char identity[34] = {};
  if (!decodeVideoHandle(handle, &h) ||
      _bestGetIdentityFromHandle(u(handle), identity, nullptr, nullptr, nullptr) != 0) {
    badHandle(sqlstate, msgtext, handle);
    return -38610;
  }
  // Every row's object: the table the query reads, and the caller's right on its column (the
  // verdicts are kept for the statement).
  MEDIA_TABLES tables;
  if (int32_t rc = checkAccess(sp, handle, KMX_ACCESS_READ, &tables, sqlstate, msgtext); rc != 0) return rc;
  if (std::strcmp(tables.attrTable, p->attrTable) != 0) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    return -38610;
  }
  std::memcpy(p->identity, identity, 34);
  p->identityLen = static_cast<SQLINTEGER>(std::strlen(p->identity));
  auto* st = static_cast<USEStatementHandle>(p->stmt);
  if (_bestExecute(st) < 0) return serverError(sp, sqlstate, msgtext, "38624", -38624);
  if (const int32_t rc = _bestFetch(st); rc != 0) {
    if (rc != SQL_NO_DATA_FOUND) return serverError(sp, sqlstate, msgtext, "38626", -38626);
    // No row is the request server's answer: the handle has no attribute row.
    _bestFreeStmt(st, SQL_CLOSE);
    kmx::mediaudf::setNoRow(sqlstate, msgtext, "38626");
    return -38626;
  }
  if (_bestFreeStmt(st, SQL_CLOSE) < 0) return serverError(sp, sqlstate, msgtext, "38618", -38618);
  return 0;
}

constexpr Column kLongColumns[] = {{"RQLVIDEOHEIGHT", "HEIGHT", 8},
                                   {"RQLVIDEOMAXBYTES", "MAXBYTESPERSEC", 9},
                                   {"RQLVIDEONUMFRAMES", "NUMFRAMES", 12},
                                   {"RQLVIDEODURATION", "DURATION", 14},
                                   {"RQLVIDEOSAMPLERATE", "SAMPLINGRATE", 15},
                                   {"RQLVIDEOWIDTH", "WIDTH", 17}};
constexpr Column kShortColumns[] = {
    {"RQLVIDEOALIGNVALUE", "ALIGNVALUE", 1},      {"RQLVIDEOASPECRATIO", "ASPECTRATIO", 2},
    {"RQLVIDEOBITSPS", "BITSPERSAMPLE", 3},       {"RQLVIDEOFRAMERATE", "FRAMERATE", 7},
    {"RQLVIDEONUMATRACKS", "NUMAUDIOTRACKS", 10}, {"RQLVIDEONUMCHLS", "NUMCHANNELS", 11},
    {"RQLVIDEONUMVTRACKS", "NUMVIDEOTRACKS", 13}};
constexpr Column kCharColumns[] = {{"RQLVIDEOCOMPRESS", "COMPRESSION", 4}, {"RQLVIDEOFORMAT", "FORMAT", 6}};
constexpr Column kBytesColumns[] = {{"RQLVIDEOTHUMBNAIL", "THUMBNAIL", 16}};

// The specific name without its schema, upper-cased.
std::string specificName(const char* specname) {
  std::string s = specname != nullptr ? specname : "";
  const size_t dot = s.rfind('.');
  if (dot != std::string::npos) s = s.substr(dot + 1);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Steps 2 to 5 of a getter; true when a value was fetched (not NULL).
template <size_t N>
bool runGetter(const Column (&columns)[N], const char* handle, const sqludf_nullind* handleInd,
               char* sqlstate, const char* specname, char* msgtext, SCRATCHPAD* sp,
               const sqludf_call_type* call) {
  if (*call == SQLUDF_FINAL_CALL) {
    getterFinal(sp);
    return false;
  }
  if (*handleInd < 0) return false;
  if (*call == SQLUDF_FIRST_CALL) {
    const std::string name = specificName(specname);
    const Column* col = nullptr;
    for (const Column& c : columns)
      if (name == c.specific) col = &c;
    if (col == nullptr) {
      setCatalogue(sqlstate, msgtext, "38675", 129, KMX0129E_msg, name.c_str());
      return false;
    }
    if (getterFirst(handle, *col, sqlstate, msgtext, sp) != 0) {
      getterFinal(sp);
      return false;
    }
  }
  if (getterPad(sp) == nullptr) return false;
  if (getterRow(handle, sqlstate, msgtext, sp) != 0) {
    getterFinal(sp);
    return false;
  }
  return getterPad(sp)->outLen != SQL_NULL_DATA;
}

}  // namespace

VUDF_EXPORT void _dbvLong(const char* handle, int32_t* result, const sqludf_nullind* handleInd,
                          sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_dbvLong, {piece(handle, handleInd)},
                              {*handleInd}, fname, specname, call, sqlstate, msgtext, TracePiece{result, 4},
                              resultInd);
  *resultInd = -1;
  if (runGetter(kLongColumns, handle, handleInd, sqlstate, specname, msgtext, sp, call)) {
    *result = getterPad(sp)->longVal;
    *resultInd = 0;
  }
}

VUDF_EXPORT void _dbvSmallint(const char* handle, int16_t* result, const sqludf_nullind* handleInd,
                              sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_dbvSmallint, {piece(handle, handleInd)},
                              {*handleInd}, fname, specname, call, sqlstate, msgtext, TracePiece{result, 2},
                              resultInd);
  *resultInd = -1;
  if (runGetter(kShortColumns, handle, handleInd, sqlstate, specname, msgtext, sp, call)) {
    *result = static_cast<int16_t>(getterPad(sp)->shortVal);
    *resultInd = 0;
  }
}

VUDF_EXPORT void _dbvChar(const char* handle, char* result, const sqludf_nullind* handleInd,
                          sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_dbvChar, {piece(handle, handleInd)},
                              {*handleInd}, fname, specname, call, sqlstate, msgtext,
                              kmx::vudf::traceText(result), resultInd);
  *resultInd = -1;
  result[0] = '\0';
  if (runGetter(kCharColumns, handle, handleInd, sqlstate, specname, msgtext, sp, call)) {
    std::snprintf(result, 9, "%.8s", getterPad(sp)->charVal);
    *resultInd = 0;
  }
}

VUDF_EXPORT void _dbvLongVarchar(const char* handle, sqludf_lvarchar* result, const sqludf_nullind* handleInd,
                                 sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_dbvLongVarchar, {piece(handle, handleInd)},
                              {*handleInd}, fname, specname, call, sqlstate, msgtext, TracePiece{nullptr, 0},
                              resultInd);
  *resultInd = -1;
  if (runGetter(kBytesColumns, handle, handleInd, sqlstate, specname, msgtext, sp, call)) {
    const GetterPad* p = getterPad(sp);
    const SQLINTEGER n = p->outLen < KMX_VTHUMB_MAX ? p->outLen : KMX_VTHUMB_MAX;
    std::memcpy(result->data, p->longvarp, static_cast<size_t>(n));
    result->length = static_cast<uint16_t>(n);
    *resultInd = 0;
  }
}

// ---- thumbnail update -----------------------------------------------------------------------

namespace {

int32_t thumbnailFirst(const Handle& h, char* sqlstate, char* msgtext, SCRATCHPAD* sp) {
  auto* p = new (std::nothrow) GetterPad();
  if (p != nullptr)
    p->pThumbnail = static_cast<RQLVIDEOTHUMBNAIL*>(std::calloc(1, sizeof(RQLVIDEOTHUMBNAIL)));
  if (p == nullptr || p->pThumbnail == nullptr) {
    delete p;
    setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  _vSetVideoPad(sp, reinterpret_cast<_VideoPad*>(p));
  USESessionHandle c = nullptr;
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(const_cast<char*>(h.database)), 1, &c) != 0 || c == nullptr) {
    kmx::mediaudf::setNoServer(sqlstate, msgtext, h.database);
    return -38615;
  }
  _bestSetScratchConnection(sp, c);
  USEStatementHandle ins = nullptr;
  USEStatementHandle del = nullptr;
  if (_bestAllocStmt(c, &ins) < 0 || ins == nullptr || _bestAllocStmt(c, &del) < 0 || del == nullptr) {
    if (ins != nullptr) _bestFreeStmt(ins, SQL_DROP);
    setCatalogue(sqlstate, msgtext, "38617", 71, KMX0071E_msg, h.database);
    return -38617;
  }
  p->stmt = ins;
  p->stmtDel = del;
  // The statement's rows carry its mark; a thumbnail left under the change identity that goes
  // first is one of its own transaction or an orphan (the statement's texts, kept for its rows).
  char mark[KMX_STAGED_SQL_MAX], clearable[KMX_STAGED_SQL_MAX];
  if (_bestStagedSql(KMX_STAGED_MARK, mark, sizeof mark, sqlstate, msgtext) != 0 ||
      _bestStagedSql(KMX_STAGED_CLEARABLE, clearable, sizeof clearable, sqlstate, msgtext) != 0)
    return -38624;
  std::string insert = std::string("INSERT INTO ") + kAttrStaging +
                       " (PK, IDENTITY, VALIDFLAG, BID, THUMBNAIL, STAGEDBY) VALUES(0, ?, 'Y', 'ZEP', ?, " +
                       mark + ")";
  std::string remove = std::string("DELETE FROM ") + kAttrStaging + " WHERE IDENTITY=? AND " + clearable;
  if (_bestPrepare(ins, reinterpret_cast<SQLCHAR*>(&insert[0]), SQL_NTS) < 0 ||
      _bestPrepare(del, reinterpret_cast<SQLCHAR*>(&remove[0]), SQL_NTS) < 0) {
    setCatalogue(sqlstate, msgtext, "38623", 131, KMX0131E_msg);
    return -38623;
  }
  if (_bestSetParam(ins, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, p->identity, &p->identityLen) < 0 ||
      _bestSetParam(ins, 2, SQL_C_BINARY, SQL_LONGVARBINARY, KMX_VTHUMB_MAX, 0, p->pThumbnail->data,
                    &p->thumbnailLen) < 0 ||
      _bestSetParam(del, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, p->identity, &p->identityLen) < 0)
    return serverError(sp, sqlstate, msgtext, "38622", -38622);
  return 0;
}

int32_t thumbnailRow(const char* handle, const sqludf_lvarchar* thumbnail, char* result, char* sqlstate,
                     char* msgtext, SCRATCHPAD* sp) {
  GetterPad* p = getterPad(sp);
  // The caller must be allowed to change the object (the verdicts are kept for the statement).
  if (int32_t rc = checkAccess(sp, handle, KMX_ACCESS_UPDATE, nullptr, sqlstate, msgtext); rc != 0) return rc;
  unsigned char identity[34] = {};
  if (_bestBuildHandleForThumbnail(u(handle), reinterpret_cast<unsigned char*>(result), identity) != 0) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    return -38610;
  }
  std::memcpy(p->identity, identity, 34);
  p->identityLen = 33;
  // This row's thumbnail, copied; empty bytes stage NULL.
  if (thumbnail == nullptr || thumbnail->length == 0) {
    p->thumbnailLen = -1;
  } else {
    const size_t n = thumbnail->length < KMX_VTHUMB_MAX ? thumbnail->length : KMX_VTHUMB_MAX;
    std::memcpy(p->pThumbnail->data, thumbnail->data, n);
    p->thumbnailLen = static_cast<SQLINTEGER>(n);
  }
  // A thumbnail left under the change identity goes first: one this session staged in its unit of
  // work, or an orphan; never another statement's change still under way, which this one's
  // insert then meets (refused, naming the change in flight).
  _bestExecute(static_cast<USEStatementHandle>(p->stmtDel));
  if (_bestExecute(static_cast<USEStatementHandle>(p->stmt)) < 0)
    return serverError(sp, sqlstate, msgtext, "38624", -38624);
  if (_bestTransact(_bestScratchConnection(sp), SQL_COMMIT) < 0)
    return serverError(sp, sqlstate, msgtext, "38627", -38627);
  if (_bestNoteStaged(kAttrStaging, identity, sqlstate, msgtext) != 0) return -38624;
  return 0;
}

}  // namespace

VUDF_EXPORT void _dbvLongVarcharUpdate(const char* handle, const sqludf_lvarchar* thumbnail, char* result,
                                       const sqludf_nullind* handleInd, const sqludf_nullind* thumbnailInd,
                                       sqludf_nullind* resultInd, VUDF_TAIL, const sqludf_dbinfo*) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_dbvLongVarcharUpdate,
                              {piece(handle, handleInd), piece(thumbnail, thumbnailInd)},
                              {*handleInd, *thumbnailInd}, fname, specname, call, sqlstate, msgtext,
                              TracePiece{result, 199}, resultInd);
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL) {
    getterFinal(sp);
    return;
  }
  Handle h;
  if (*handleInd < 0 || !decodeVideoHandle(handle, &h)) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    if (*call != SQLUDF_FIRST_CALL) getterFinal(sp);
    return;
  }
  // Every failure releases everything at once (no final call follows a failed first call).
  if ((*call == SQLUDF_FIRST_CALL && thumbnailFirst(h, sqlstate, msgtext, sp) != 0) ||
      getterPad(sp) == nullptr ||
      thumbnailRow(handle, *thumbnailInd < 0 ? nullptr : thumbnail, result, sqlstate, msgtext, sp) != 0) {
    getterFinal(sp);
    return;
  }
  *resultInd = 0;
}

// ---- append ---------------------------------------------------------------------------------

namespace {

// The state of one append reference.
struct AppendPad {
  void* stmt = nullptr;        // the attribute SELECT
  void* updateStmt = nullptr;  // the UPDATE of DURATION and NUMFRAMES
  void* sizeStmt = nullptr;    // the content size of the base metadata row
  char identity[36] = {};
  SQLINTEGER identityLen = 33;
  SQLINTEGER integerLen = 4;
  char format[9] = {};
  SQLINTEGER formatLen = 0;
  int32_t maxBytesPerSec = 0;
  SQLINTEGER maxBytesLen = 0;
  int32_t frameRate = 0;
  SQLINTEGER frameRateLen = 0;
  int32_t duration = 0;  // as stored, to tell frames counted at import
  SQLINTEGER durationLen = 0;
  int32_t frames = 0;
  SQLINTEGER framesLen = 0;
  int32_t videoTracks = 0;
  SQLINTEGER videoTracksLen = 0;
  int32_t size = 0;
  SQLINTEGER sizeLen = 0;
  uint32_t playTime = 0;
  uint32_t numFrames = 0;
  bool rollBack = false;
  char attrTable[28] = {};  // the object's metadata tables (the catalogue's)
  char baseTable[28] = {};
};

AppendPad* appendPad(SCRATCHPAD* sp) { return reinterpret_cast<AppendPad*>(_vVideoPad(sp)); }

void appendFinal(SCRATCHPAD* sp) {
  _bestReleaseAccess(sp);
  bool rollback = true;
  if (AppendPad* p = appendPad(sp)) {
    rollback = p->rollBack;
    drop(p->stmt);
    drop(p->updateStmt);
    drop(p->sizeStmt);
    delete p;
    _vSetVideoPad(sp, nullptr);
  }
  endConnection(sp, rollback);
}

int32_t appendFirst(const char* handle, char* sqlstate, char* msgtext, SCRATCHPAD* sp) {
  Handle h;
  if (!decodeVideoHandle(handle, &h)) {
    badHandle(sqlstate, msgtext, handle);
    return -38610;
  }
  auto* p = new (std::nothrow) AppendPad();
  if (p == nullptr) {
    setError(sqlstate, msgtext, "38601", "Internal memory allocation fail");
    return -38601;
  }
  _vSetVideoPad(sp, reinterpret_cast<_VideoPad*>(p));
  p->rollBack = true;
  // The recomputation writes: an updatable connection (the read-only one refuses the UPDATE).
  USESessionHandle c = nullptr;
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(h.database), 1, &c) < 0 || c == nullptr) {
    kmx::mediaudf::setNoServer(sqlstate, msgtext, h.database);
    return -38615;
  }
  _bestSetScratchConnection(sp, c);
  // The tables the statements name are the catalogue's, and the caller must be allowed to
  // change the object.
  MEDIA_TABLES tables;
  if (int32_t rc = checkAccess(sp, handle, KMX_ACCESS_UPDATE, &tables, sqlstate, msgtext); rc != 0) return rc;
  std::snprintf(p->attrTable, sizeof p->attrTable, "%s", tables.attrTable);
  std::snprintf(p->baseTable, sizeof p->baseTable, "%s", tables.baseTable);
  USEStatementHandle sel = nullptr;
  USEStatementHandle upd = nullptr;
  USEStatementHandle siz = nullptr;
  _bestAllocStmt(c, &sel);
  p->stmt = sel;
  _bestAllocStmt(c, &upd);
  p->updateStmt = upd;
  _bestAllocStmt(c, &siz);
  p->sizeStmt = siz;
  if (sel == nullptr || upd == nullptr || siz == nullptr) {
    setError(sqlstate, msgtext, "38617", "Internal allocate fail");
    return -38617;
  }
  const std::string attr = p->attrTable;
  if (int32_t rc =
          prepare(sp, sel,
                  "SELECT FORMAT, MAXBYTESPERSEC, FRAMERATE, DURATION, NUMFRAMES, NUMVIDEOTRACKS FROM " +
                      attr + " WHERE IDENTITY = ? FOR FETCH ONLY",
                  sqlstate, msgtext);
      rc != 0)
    return rc;
  if (int32_t rc = prepare(
          sp, siz, "SELECT SIZE FROM " + std::string(p->baseTable) + " WHERE IDENTITY = ? FOR FETCH ONLY",
          sqlstate, msgtext);
      rc != 0)
    return rc;
  if (int32_t rc = prepare(sp, upd, "UPDATE " + attr + " SET DURATION = ?, NUMFRAMES = ? WHERE IDENTITY = ?",
                           sqlstate, msgtext);
      rc != 0)
    return rc;
  if (_bestBindCol(sel, 1, SQL_C_CHAR, p->format, 9, &p->formatLen) < 0 ||
      _bestBindCol(sel, 2, SQL_C_LONG, &p->maxBytesPerSec, 4, &p->maxBytesLen) < 0 ||
      _bestBindCol(sel, 3, SQL_C_LONG, &p->frameRate, 4, &p->frameRateLen) < 0 ||
      _bestBindCol(sel, 4, SQL_C_LONG, &p->duration, 4, &p->durationLen) < 0 ||
      _bestBindCol(sel, 5, SQL_C_LONG, &p->frames, 4, &p->framesLen) < 0 ||
      _bestBindCol(sel, 6, SQL_C_LONG, &p->videoTracks, 4, &p->videoTracksLen) < 0 ||
      _bestBindCol(siz, 1, SQL_C_LONG, &p->size, 4, &p->sizeLen) < 0)
    return serverError(sp, sqlstate, msgtext, "38619", -38619);
  if (_bestSetParam(sel, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, p->identity, &p->identityLen) < 0 ||
      _bestSetParam(siz, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, p->identity, &p->identityLen) < 0 ||
      _bestSetParam(upd, 1, SQL_C_ULONG, SQL_INTEGER, 4, 0, &p->playTime, &p->integerLen) < 0 ||
      _bestSetParam(upd, 2, SQL_C_ULONG, SQL_INTEGER, 4, 0, &p->numFrames, &p->integerLen) < 0 ||
      _bestSetParam(upd, 3, SQL_C_CHAR, SQL_CHAR, 33, 0, p->identity, &p->identityLen) < 0)
    return serverError(sp, sqlstate, msgtext, "38622", -38622);
  p->rollBack = false;
  return 0;
}

// Fetches one row of stmt: 1 a row, 0 none, negative on failure (38626).
int32_t fetchOne(SCRATCHPAD* sp, void* stmt, char* sqlstate, char* msgtext) {
  auto* st = static_cast<USEStatementHandle>(stmt);
  if (_bestExecute(st) < 0) return serverError(sp, sqlstate, msgtext, "38624", -38624);
  const int32_t rc = _bestFetch(st);
  if (rc != 0 && rc != 1 && rc != SQL_NO_DATA_FOUND)
    return serverError(sp, sqlstate, msgtext, "38626", -38626);
  const bool row = rc == 0 || rc == 1;
  if (_bestFreeStmt(st, SQL_CLOSE) < 0) {
    setError(sqlstate, msgtext, "38618", "_bestFreeStmt() failed, SQL_CLOSE.");
    getError(sp, msgtext);
    return -38618;
  }
  return row ? 1 : 0;
}

// The picture rate (pictures per 1000 seconds) of the whole FRAMERATE an MPEG-1 parse stores: the
// rate of the parse's table (VRates) that it is cut from (23, 29 and 59 are 23.976, 29.97 and
// 59.94 pictures a second), else the FRAMERATE itself.
int64_t pictureRate(int32_t frameRate) {
  for (const uint16_t rate : VRates)
    if (rate != 0 && rate / 1000 == frameRate) return rate;
  return int64_t{frameRate} * 1000;
}

// Whether the attribute row's MAXBYTESPERSEC is a data rate its DURATION and NUMFRAMES are to
// be computed from. A row without video has no frames to time (a system stream of audio alone,
// whose MAXBYTESPERSEC bounds its rate only). A row whose DURATION is the playing time of its
// NUMFRAMES at its picture rate, in whole seconds, holds the frames the import counted (a
// system stream, whose MAXBYTESPERSEC is such a bound, or an elementary stream without a stated
// bit rate): they stay as counted. An elementary stream whose stated bit rate gave its timing
// (DURATION = size / rate, NUMFRAMES = picture rate x DURATION) looks so too at a whole number
// of pictures a second, where the computation would give the same values again, and otherwise
// only where picture rate x DURATION is a whole number of pictures: that exact count is kept.
bool timedByRate(const AppendPad& p) {
  if (p.videoTracksLen == SQL_NULL_DATA || p.videoTracks <= 0) return false;
  if (p.durationLen == SQL_NULL_DATA || p.framesLen == SQL_NULL_DATA || p.frameRateLen == SQL_NULL_DATA ||
      p.frameRate <= 0 || p.frames < 0)
    return true;
  return p.duration != int64_t{p.frames} * 1000 / pictureRate(p.frameRate);
}

// The recomputation of an "MPEG1" object's playing time and frame count from its content
// size; nothing for another format, no attribute row, no data rate, or frames counted.
int32_t resetAttrs(const char* handle, char* sqlstate, char* msgtext, SCRATCHPAD* sp) {
  AppendPad* p = appendPad(sp);
  Handle h;
  unsigned char identity[34] = {};
  if (!decodeVideoHandle(handle, &h) ||
      _bestGetIdentityFromHandle(u(handle), identity, nullptr, nullptr, nullptr) != 0) {
    badHandle(sqlstate, msgtext, handle);
    return -38610;
  }
  // Every row's object: the tables the statements name, and the caller's right on its column.
  MEDIA_TABLES tables;
  if (int32_t rc = checkAccess(sp, handle, KMX_ACCESS_UPDATE, &tables, sqlstate, msgtext); rc != 0) return rc;
  if (std::strcmp(tables.attrTable, p->attrTable) != 0 || std::strcmp(tables.baseTable, p->baseTable) != 0) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    return -38610;
  }
  std::memcpy(p->identity, identity, 34);
  p->identityLen = 33;
  p->format[0] = '\0';
  int32_t rc = fetchOne(sp, p->stmt, sqlstate, msgtext);
  if (rc < 0) return rc;
  const bool recompute = rc == 1 && p->formatLen != SQL_NULL_DATA && std::strcmp(p->format, "MPEG1") == 0 &&
                         p->maxBytesLen != SQL_NULL_DATA && p->maxBytesPerSec > 0 && timedByRate(*p);
  if (recompute) {
    rc = fetchOne(sp, p->sizeStmt, sqlstate, msgtext);
    if (rc < 0) return rc;
    if (rc == 1 && p->sizeLen != SQL_NULL_DATA) {
      p->playTime = static_cast<uint32_t>(p->size / p->maxBytesPerSec);
      p->numFrames = static_cast<uint32_t>(p->frameRateLen != SQL_NULL_DATA ? p->frameRate : 0) * p->playTime;
      if (_bestExecute(static_cast<USEStatementHandle>(p->updateStmt)) < 0)
        return serverError(sp, sqlstate, msgtext, "38624", -38624);
    }
  }
  if (_bestTransact(_bestScratchConnection(sp), SQL_COMMIT) < 0)
    return serverError(sp, sqlstate, msgtext, "38627", -38627);
  return 0;
}

}  // namespace

VUDF_EXPORT void _rqlvideoAppend(const char* handle, const sqludf_locator* content,
                                 const int32_t* lastSegment, char* result, const sqludf_nullind* handleInd,
                                 const sqludf_nullind* contentInd, const sqludf_nullind* lastInd,
                                 sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(
      sp, kmxtVideoComponentFunction_rqlvideoAppend,
      {piece(handle, handleInd), piece(content, contentInd), piece(lastSegment, lastInd)},
      {*handleInd, *contentInd, *lastInd}, fname, specname, call, sqlstate, msgtext, TracePiece{result, 199},
      resultInd);
  if (*call == SQLUDF_FINAL_CALL) {
    appendFinal(sp);
    return;
  }
  *resultInd = *handleInd;
  if (*handleInd < 0) return;
  if ((*call == SQLUDF_FIRST_CALL && appendFirst(handle, sqlstate, msgtext, sp) != 0) ||
      appendPad(sp) == nullptr || resetAttrs(handle, sqlstate, msgtext, sp) != 0) {
    if (AppendPad* p = appendPad(sp)) p->rollBack = true;
    appendFinal(sp);
    *resultInd = -1;
    return;
  }
  std::snprintf(result, 200, "%s", handle);
}

// ---- debug entries --------------------------------------------------------------------------

VUDF_EXPORT void _dbvDebug(const char*, int32_t* result, const sqludf_nullind*, sqludf_nullind* resultInd,
                           char*, const char*, const char*, char*, SCRATCHPAD*,
                           const sqludf_call_type* call) {
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL) return;
  *result = 0;
  *resultInd = 0;
}

VUDF_EXPORT void debugvideo(const char*, const char*, const char*, char*) {}
