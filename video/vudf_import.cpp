// vudf_import.cpp: the video import UDFs (rqlvideo from a file or a locator, parsed or with the
// caller's attributes) and the content and replace UDFs (new content for an existing object,
// the comment kept or replaced), their first, normal and final routines, the attribute INSERT
// into the video staging table, and udfGetError.
//
// Every row's content, base row and attribute row are committed on the request server's
// connection before the call returns; a failed call releases everything at once (the host
// makes no final call after a failed first call).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kmxmsg.h"
#include "kmxmsgs.h"
#include "kmxstaged.h"
#include "kmxtrace.h"
#include "kmxvudf.h"
#include "vudf_int.h"

// Stores video content through the base core and then inserts one attribute row into a staging
// table, over a connection the entry opens itself. Each exported entry packs its arguments into a
// Call and an Inputs and hands them to run. run checks them, maps the storage choice, and
// dispatches to firstRoutine on the first call, normalRoutine on later calls, or finalRoutine on
// the final one. State shared across one statement's calls lives in the scratchpad: the _VideoPad
// (work record, thumbnail, MISC buffers, prepared statement) and the connection. The INSERT is
// prepared and bound once; later rows only refill the bound buffers, execute and commit.
#define VUDF_EXPORT extern "C" __attribute__((visibility("default")))
// The trailing parameters each entry takes from the host after its own arguments and indicators;
// the entries pass them on in this order to the trace and into Call.
#define VUDF_TAIL                                                                         \
  char *sqlstate, const char *fname, const char *specname, char *msgtext, SCRATCHPAD *sp, \
      const sqludf_call_type *call, const sqludf_dbinfo *dbinfo

namespace kmx::vudf {

namespace {

// Compared with the native code of the last diagnostic, not with its SQLSTATE; getError gives this
// code its own message.
constexpr SQLINTEGER kDuplicateKey = -803;

// Replaces every byte that does not belong to a valid UTF-8 sequence by '?'.
void replaceInvalidUtf8(char* s, size_t n) {
  // Works on unsigned bytes so that the comparisons against 0x80 and the masks are not upset by
  // negative char values.
  auto* b = reinterpret_cast<unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    // The sequence length is read from the lead byte. For example, 0x41 gives 1, 0xC3 gives 2 and
    // 0xE2 gives 3; a continuation byte such as 0xA9, or any byte from 0xF8 up, gives 0.
    size_t len = b[i] < 0x80             ? 1
                 : (b[i] & 0xE0) == 0xC0 ? 2
                 : (b[i] & 0xF0) == 0xE0 ? 3
                 : (b[i] & 0xF8) == 0xF0 ? 4
                                         : 0;
    // A sequence is rejected when its lead byte cannot start one, when it would run past n, or
    // when a two-byte lead is 0xC0 or 0xC1.
    bool ok = len > 0 && i + len <= n && !(len == 2 && b[i] < 0xC2);
    // Every byte after the lead must have the form 10xxxxxx.
    for (size_t k = 1; ok && k < len; ++k) ok = (b[i + k] & 0xC0) == 0x80;
    if (!ok) {
      b[i++] = '?';
      continue;
    }
    i += len;
  }
}

// Maps the field's no-value sentinel to -1, the SQL NULL indicator, and any other value to the
// byte width of the bound integer; the overload is chosen by the field's width.
int32_t lengthOf(uint32_t v) { return v == KMX_V_NONE32 ? -1 : 4; }
int32_t lengthOf(uint16_t v) { return v == KMX_V_NONE16 ? -1 : 2; }

}  // namespace

// Reads the last diagnostic of the pad's statement, or of the connection alone when there is no
// pad, and returns its native code. When msgtext is given, the text is either replaced (duplicate
// key) or extended with the catalogue detail and the driver text.
int32_t getError(SCRATCHPAD* sp, char* msgtext) {
  _VideoPad* pad = _vVideoPad(sp);
  SQLCHAR state[6] = "00000";
  SQLINTEGER native = 0;
  SQLCHAR text[1126] = {};
  SQLSMALLINT len = 0;
  // One byte less than the buffer is offered, so the zero-initialised text always stays
  // terminated.
  const int32_t rc = _bestGetError(_bestScratchConnection(sp),
                                   pad != nullptr ? static_cast<USEStatementHandle>(pad->stmt) : nullptr,
                                   state, &native, text, sizeof text - 1, &len);
  // This case is tested first, so a duplicate-key diagnostic replaces msgtext outright instead of
  // being appended to it.
  if (msgtext != nullptr && native == kDuplicateKey) {
    // A staging insert met another statement's change of the object, staged under the same
    // change identity (an import's identity is never another's): that one is left to finish.
    std::snprintf(msgtext, SQLUDF_MSGTEXT_LEN + 1, "%s", KMX_CHANGE_IN_FLIGHT_TEXT);
  } else if (msgtext != nullptr && !kmx::mediaudf::reportNoAnswer(state, native, rc, msgtext)) {
    // The native code becomes a decimal insert for message 208; for example, -38624 becomes
    // "-38624".
    char code[16];
    std::snprintf(code, sizeof code, "%d", static_cast<int>(native));
    const char* m = _bestGetMessage(208, KMX0208E_msg, "kmxmsg.dll", code, reinterpret_cast<char*>(state),
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The first ten characters of the catalogue text are dropped; a text of ten characters or
    // fewer leaves the detail empty, and one trailing newline is removed.
    std::string detail = m != nullptr && std::strlen(m) > 10 ? std::string(m + 10) : std::string();
    if (!detail.empty() && detail.back() == '\n') detail.pop_back();
    // The result is the caller's text, then the catalogue detail, then the driver text, cut to
    // SQLUDF_MSGTEXT_LEN bytes plus the terminator.
    std::string all = std::string(msgtext) + detail + reinterpret_cast<char*>(text);
    if (all.size() > SQLUDF_MSGTEXT_LEN) all.resize(SQLUDF_MSGTEXT_LEN);
    std::memcpy(msgtext, all.c_str(), all.size() + 1);
  }
  // The native code is returned even when msgtext is null, so prepare can branch on it.
  return native;
}

// Must run before every execute, because the bound indicators are read at execute time; a field
// holding its none sentinel reaches its column as NULL.
void setIndicators(_VideoPad* pad) {
  _TAVOVideoAttrs* a = pad->pvattrs;
  MISC* m = pad->misc;
  m->usAlignValueLen = lengthOf(a->atAttrs.usAlignValue);
  m->usAspectRatioLen = lengthOf(a->vtAttrs.usAspectRatio);
  m->usBitsPerSampleLen = lengthOf(a->atAttrs.usBitsPerSample);
  m->usFrameRateLen = lengthOf(a->vtAttrs.usFrameRate);
  m->ulHeightLen = lengthOf(a->vtAttrs.ulHeight);
  m->ulMaxBytesPerSecLen = lengthOf(a->ulMaxBytesPerSec);
  m->usNumAudioTracksLen = lengthOf(a->usNumAudioTracks);
  m->usNumChannelsLen = lengthOf(a->atAttrs.usNumChannels);
  m->ulNumFramesLen = lengthOf(a->ulNumFrames);
  m->usNumVideoTracksLen = lengthOf(a->usNumVideoTracks);
  m->ulDurationLen = lengthOf(a->ulDuration);
  m->ulSamplingRateLen = lengthOf(a->atAttrs.ulSamplingRate);
  m->ulWidthLen = lengthOf(a->vtAttrs.ulWidth);
  // Cutting at index 8 keeps at most eight characters, the VARCHAR precision these two are bound
  // with, even if the record filled the buffer without a terminator.
  a->cFormat[8] = '\0';
  a->cCompressType[8] = '\0';
  // The lengths are byte counts without the terminator. They are taken before the replacement,
  // which changes no length.
  m->formatLen = static_cast<int32_t>(std::strlen(a->cFormat));
  m->compressTypeLen = static_cast<int32_t>(std::strlen(a->cCompressType));
  replaceInvalidUtf8(a->cFormat, static_cast<size_t>(m->formatLen));
  replaceInvalidUtf8(a->cCompressType, static_cast<size_t>(m->compressTypeLen));
}

// Binds by address once per statement, so later rows only change the buffers. The order must match
// the markers of both INSERT texts: PK and IDENTITY, then, after the literal BID and VALIDFLAG,
// ALIGNVALUE through WIDTH and THUMBNAIL, 18 markers in all.
int32_t bindAttrInsert(_VideoPad* pad) {
  auto* st = static_cast<USEStatementHandle>(pad->stmt);
  MISC* m = pad->misc;
  _TAVOVideoAttrs* a = pad->pvattrs;
  struct Param {
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    SQLUINTEGER precision;
    void* value;
    SQLINTEGER* len;
  };
  const Param params[] = {
      {SQL_C_LONG, SQL_INTEGER, 4, &m->pk, &m->pkLen},
      {SQL_C_CHAR, SQL_CHAR, 33, m->identity, &m->identityLen},
      {SQL_C_USHORT, SQL_SMALLINT, 2, &a->atAttrs.usAlignValue, &m->usAlignValueLen},
      {SQL_C_USHORT, SQL_SMALLINT, 2, &a->vtAttrs.usAspectRatio, &m->usAspectRatioLen},
      {SQL_C_USHORT, SQL_SMALLINT, 2, &a->atAttrs.usBitsPerSample, &m->usBitsPerSampleLen},
      {SQL_C_CHAR, SQL_VARCHAR, 8, a->cCompressType, &m->compressTypeLen},
      {SQL_C_CHAR, SQL_VARCHAR, 8, a->cFormat, &m->formatLen},
      {SQL_C_USHORT, SQL_SMALLINT, 2, &a->vtAttrs.usFrameRate, &m->usFrameRateLen},
      {SQL_C_ULONG, SQL_INTEGER, 4, &a->vtAttrs.ulHeight, &m->ulHeightLen},
      {SQL_C_ULONG, SQL_INTEGER, 4, &a->ulMaxBytesPerSec, &m->ulMaxBytesPerSecLen},
      {SQL_C_USHORT, SQL_SMALLINT, 2, &a->usNumAudioTracks, &m->usNumAudioTracksLen},
      {SQL_C_USHORT, SQL_SMALLINT, 2, &a->atAttrs.usNumChannels, &m->usNumChannelsLen},
      {SQL_C_ULONG, SQL_INTEGER, 4, &a->ulNumFrames, &m->ulNumFramesLen},
      {SQL_C_USHORT, SQL_SMALLINT, 2, &a->usNumVideoTracks, &m->usNumVideoTracksLen},
      {SQL_C_ULONG, SQL_INTEGER, 4, &a->ulDuration, &m->ulDurationLen},
      {SQL_C_ULONG, SQL_INTEGER, 4, &a->atAttrs.ulSamplingRate, &m->ulSamplingRateLen},
      {SQL_C_ULONG, SQL_INTEGER, 4, &a->vtAttrs.ulWidth, &m->ulWidthLen},
      // The thumbnail as binary data, so that every byte reaches the column; -1 sends NULL.
      {SQL_C_BINARY, SQL_LONGVARBINARY, KMX_VTHUMB_MAX, pad->pThumbnail->data, &pad->thumbnailLen},
  };
  // Parameter numbers start at 1 and follow the array order; the first failing bind returns its
  // negative code and leaves the later parameters unbound.
  SQLSMALLINT n = 1;
  for (const Param& p : params) {
    const int32_t rc = _bestSetParam(st, n++, p.cType, p.sqlType, p.precision, 0, p.value, p.len);
    if (rc < 0) return rc;
  }
  return 0;
}

// The SQL is taken by value so that &sql[0] is a writable buffer for the driver's SQLCHAR pointer.
// Every failure returns -38623, whichever SQLSTATE is set.
int32_t prepare(SCRATCHPAD* sp, USEStatementHandle stmt, std::string sql, char* sqlstate, char* msgtext) {
  if (_bestPrepare(stmt, reinterpret_cast<SQLCHAR*>(&sql[0]), SQL_NTS) >= 0) return 0;
  char detail[SQLUDF_MSGTEXT_LEN + 1] = "";
  // detail starts empty, so it holds only what getError writes. Native code -204 gets catalogue
  // message 68. A zero native code with text passes that text through. Anything else gets message
  // 131.
  const int32_t native = getError(sp, detail);
  if (native == -204)
    setCatalogue(sqlstate, msgtext, "38655", 68, KMX0068E_msg);
  else if (native == 0 && detail[0] != '\0')
    setError(sqlstate, msgtext, "38623", detail);  // the request server did not answer
  else
    setCatalogue(sqlstate, msgtext, "38623", 131, KMX0131E_msg);
  return -38623;
}

// Works on any partial state: the pad came from calloc, so unallocated members are null and
// std::free ignores them. Both the pad and the connection are cleared in the scratchpad, so a
// second call finds neither.
void releasePad(SCRATCHPAD* sp) {
  // The access verdicts the base core kept for a change (also when the core refused it).
  _bestReleaseAccess(sp);
  if (_VideoPad* pad = _vVideoPad(sp)) {
    // The statement is dropped here, before the connection it belongs to is disconnected below.
    std::free(pad->misc);
    if (pad->stmt != nullptr) _bestFreeStmt(static_cast<USEStatementHandle>(pad->stmt), SQL_DROP);
    vCleanUp(pad->pinstance);
    std::free(pad->pvattrs);
    std::free(pad->pThumbnail);
    std::free(pad);
    _vSetVideoPad(sp, nullptr);
  }
  if (USESessionHandle h = _bestScratchConnection(sp)) {
    // The rollback discards whatever the current row left uncommitted; rows already committed by
    // insertAndCommit stay.
    _bestTransact(h, SQL_ROLLBACK);
    _bestDisconnect(h);
    _bestSetScratchConnection(sp, nullptr);
  }
}

}  // namespace kmx::vudf

namespace {

using kmx::vudf::getError;
using kmx::vudf::piece;
using kmx::vudf::setCatalogue;
using kmx::vudf::setError;
using kmx::vudf::TracePiece;

// Casts a string literal or argument to the unsigned char pointer the core's entries take.
const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// The first %s is the staging table whose name the core returns on an import; the second is the
// staging mark. The text is formatted into the buffer that firstRoutine sizes from it.
constexpr const char kImportInsert[] =
    "INSERT INTO %s    (PK, IDENTITY, BID, VALIDFLAG, ALIGNVALUE,ASPECTRATIO,BITSPERSAMPLE,COMPRESSION,   "
    "FORMAT,FRAMERATE,HEIGHT,MAXBYTESPERSEC,NUMAUDIOTRACKS,   NUMCHANNELS,NUMFRAMES,NUMVIDEOTRACKS,DURATION, "
    "  "
    "SAMPLINGRATE,WIDTH,THUMBNAIL,STAGEDBY)    VALUES (?, ?, 'ZEP', 'Y', ?, ?, ?, ?, ?, ?,    ?, ?, ?, ?, ?, "
    "?, "
    "?, ?, ?,?,%s)";
// Changes always stage into this fixed table, so the staging mark is the only substitution.
constexpr const char kChangeInsert[] =
    "INSERT INTO TAVOSYS.RQLVIDEOATTRIMPORT (PK, IDENTITY, BID, VALIDFLAG, ALIGNVALUE, ASPECTRATIO, "
    "BITSPERSAMPLE, "
    "COMPRESSION, FORMAT, FRAMERATE, HEIGHT, MAXBYTESPERSEC, NUMAUDIOTRACKS, NUMCHANNELS, NUMFRAMES, "
    "NUMVIDEOTRACKS, DURATION, SAMPLINGRATE, WIDTH, THUMBNAIL, STAGEDBY) VALUES (?, ?, 'ZEP', 'Y', ?, ?, ?, "
    "?, "
    "?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?,?,%s)";

// Import creates an object in the statement's database. Content and Replace change an object named
// by its handle and differ only in the comment they pass.
enum class Op { Import, Content, Replace };

// One call of an import, content or replace entry.
struct Call {
  // Chooses between the core's import and content entries in callCore. It also decides whether
  // firstRoutine checks a database name or decodes a handle.
  Op op;
  int type;                       // 0 file, 1 locator, 2 file with attributes, 3 locator with attributes
  const char* target;             // the database name of an import, the old handle of a change
  const sqludf_lvarchar* file;    // file name (types 0, 2) or target file name (1, 3); null: none
  const sqludf_locator* locator;  // types 1, 3
  // Filled by run only for the parsed types 0 and 1; stays empty for types 2 and 3.
  char format[KMX_V_FORMAT_MAX + 1] = {};
  // Either 'I' or 'X'. run sets it from the storage argument or from the target file name before
  // any routine reads it.
  char storage = 'I';
  const sqludf_lvarchar* comment;    // null: none; KMX_KEEP_COMMENT: the stored one
  const sqludf_lvarchar* attrs;      // types 2, 3
  const sqludf_lvarchar* thumbnail;  // types 2, 3; null: none
  // The host's output buffers. finalRoutine points its copy at local ones instead.
  char* sqlstate;
  char* msgtext;
  SCRATCHPAD* sp;
  // The current call type, passed to the core unchanged on first and normal calls.
  const sqludf_call_type* call;
  const sqludf_dbinfo* dbinfo;
};

// Types 0 and 1 take the attributes from the content's header; types 2 and 3 take the caller's
// attribute record.
bool parsed(const Call& c) { return c.type == 0 || c.type == 1; }
bool fromLocator(const Call& c) { return c.type == 1 || c.type == 3; }

// The core of the call's kind and type, with the given call type.
int16_t callCore(const Call& c, const sqludf_call_type* type, MISC* misc, unsigned char* attrTable) {
  // A null misc is the final-call shape: no handle, identity or primary key output is requested,
  // and none is copied back.
  DATABASE_INFO info;
  _bestBuildDBINFO(c.dbinfo, &info);
  long pk = 0;
  // 34 bytes hold a 33-character identity and its terminator, matching the identityLen of 33 set
  // in firstRoutine.
  unsigned char identity[34] = {};
  unsigned char* handle = misc != nullptr ? reinterpret_cast<unsigned char*>(misc->handle) : nullptr;
  unsigned char* id = misc != nullptr ? identity : nullptr;
  long* ppk = misc != nullptr ? &pk : nullptr;
  const char* storage = &c.storage;
  int16_t rc = 0;
  // An import names the fixed base table TAVOSYS.RQLVIDEO; a change passes the old handle as its
  // target instead.
  if (c.op == Op::Import) {
    if (fromLocator(c))
      rc = _bestImportFromBLOBLocator(c.sp, type, &info, u("TAVOSYS"), u("RQLVIDEO"), u("ZEP"), nullptr,
                                      c.locator, c.file, c.comment, storage, handle, id, ppk, attrTable,
                                      c.sqlstate, c.msgtext);
    else
      rc = _bestImportFromFile(c.sp, type, &info, u("TAVOSYS"), u("RQLVIDEO"), u("ZEP"), nullptr, c.file,
                               c.comment, storage, handle, id, ppk, attrTable, c.sqlstate, c.msgtext);
  } else {
    if (fromLocator(c))
      rc = _bestContentFromBLOBLocator(c.sp, type, &info, u(c.target), u("ZEP"), c.locator, c.file, c.comment,
                                       storage, handle, id, ppk, attrTable, c.sqlstate, c.msgtext);
    else
      rc = _bestContentFromFile(c.sp, type, &info, u(c.target), u("ZEP"), c.file, c.comment, storage, handle,
                                id, ppk, attrTable, c.sqlstate, c.msgtext);
  }
  // The outputs are copied only on success, so a failed row leaves the previous row's identity and
  // key in misc. The key is narrowed to 32 bits because PK is bound as a four-byte SQL_C_LONG.
  if (rc == 0 && misc != nullptr) {
    std::memcpy(misc->identity, identity, 34);
    misc->pk = static_cast<int32_t>(pk);
  }
  return rc;
}

// The final routine: the core's state, the work record and the connection released.
void finalRoutine(const Call& c) {
  // The core gets its final call only if storeContent succeeded at least once in this statement.
  // The pad is null when the first call failed before allocating it.
  _VideoPad* pad = _vVideoPad(c.sp);
  if (pad != nullptr && pad->baseCalled) {
    const sqludf_call_type final = SQLUDF_FINAL_CALL;
    char state[6] = {};
    char msg[SQLUDF_MSGTEXT_LEN + 1] = {};
    // The copy drops the per-row arguments and uses local state and message buffers, so a
    // final-call error does not overwrite the error already reported to the host.
    Call f = c;
    f.target = nullptr;
    f.file = nullptr;
    f.locator = nullptr;
    f.comment = nullptr;
    f.sqlstate = state;
    f.msgtext = msg;
    callCore(f, &final, nullptr, nullptr);
    // Cleared so that a repeated finalRoutine does not call the core a second time.
    pad->baseCalled = 0;
  }
  kmx::vudf::releasePad(c.sp);
}

// This row's record and thumbnail: parsed from the content, or the caller's copied into the
// work record's buffers (the record converted from its exchange form).
int32_t describeRow(const Call& c) {
  // The pad was set by firstRoutine; both routines check for it before calling this.
  _VideoPad* pad = _vVideoPad(c.sp);
  // udfPrepareVideo's code is returned unchanged, and any nonzero code stops the caller before the
  // content is stored.
  if (parsed(c))
    return udfPrepareVideo(c.type, c.file, c.locator, c.format, &c.storage, nullptr, nullptr, 0, c.sqlstate,
                           c.msgtext, c.sp);
  // run has already checked that attrs holds at least KMX_V_ATTRS_SIZE bytes, so this copy stays
  // inside the argument.
  std::memcpy(pad->pvattrs, c.attrs->data, KMX_V_ATTRS_SIZE);
  DBvPrepareAttrs(pad->pvattrs);
  // The indicator is reset to -1 on every row without a thumbnail, so a previous row's thumbnail
  // is not inserted again.
  if (c.thumbnail == nullptr) {
    pad->thumbnailLen = -1;
  } else {
    // A thumbnail longer than KMX_VTHUMB_MAX keeps only its first KMX_VTHUMB_MAX bytes.
    const size_t n = c.thumbnail->length < KMX_VTHUMB_MAX ? c.thumbnail->length : KMX_VTHUMB_MAX;
    std::memcpy(pad->pThumbnail->data, c.thumbnail->data, n);
    pad->pThumbnail->len = static_cast<int16_t>(n);
    // thumbnailLen is the bound length indicator; pThumbnail->len keeps the same count in the
    // thumbnail record.
    pad->thumbnailLen = static_cast<int32_t>(n);
  }
  return 0;
}

// Stores the content through the core; sets baseCalled.
int32_t storeContent(const Call& c, unsigned char* attrTable) {
  _VideoPad* pad = _vVideoPad(c.sp);
  // Passing pad->misc makes the core write the handle, identity and key into the bound buffers
  // that the INSERT reads.
  const int16_t rc = callCore(c, c.call, pad->misc, attrTable);
  if (rc != 0) return rc;
  pad->baseCalled = 1;
  return 0;
}

// Executes the attribute INSERT for this row and commits.
int32_t insertAndCommit(const Call& c) {
  _VideoPad* pad = _vVideoPad(c.sp);
  // Executes the statement prepared in firstRoutine with whatever the bound buffers hold now,
  // after the indicators are refreshed.
  kmx::vudf::setIndicators(pad);
  if (_bestExecute(static_cast<USEStatementHandle>(pad->stmt)) < 0) {
    // The SQLSTATE is set with an empty text first; getError then appends the driver's diagnostic.
    setError(c.sqlstate, c.msgtext, "38624", "");
    getError(c.sp, c.msgtext);
    return -38624;
  }
  // Committing per row on the scratch connection makes each row's content and attribute row
  // durable before the call returns.
  if (_bestTransact(_bestScratchConnection(c.sp), SQL_COMMIT) < 0) {
    setError(c.sqlstate, c.msgtext, "38627", "");
    getError(c.sp, c.msgtext);
    return -38627;
  }
  return 0;
}

// The handle of a change: a video handle of the statement's database (38610, 38703 otherwise).
int32_t checkChangeHandle(const Call& c, char* server) {
  // The decoded extender is compared as a C string with "RQLVIDEO"; a decode failure or any other
  // extender gives 38610. server receives the decoded database name, and the callers pass a
  // 64-byte buffer.
  unsigned char extender[16] = {};
  unsigned char identity[40] = {};
  if (_bestDecodeHandle(u(c.target), reinterpret_cast<unsigned char*>(server), nullptr, nullptr, nullptr,
                        nullptr, nullptr, extender, identity) != 0 ||
      std::strcmp(reinterpret_cast<char*>(extender), "RQLVIDEO") != 0) {
    setCatalogue(c.sqlstate, c.msgtext, "38610", 70, KMX0070E_msg);
    return -38610;
  }
  DATABASE_INFO info;
  _bestBuildDBINFO(c.dbinfo, &info);
  // An empty rqlextServer always fails. This path returns -1 rather than -38703; callers test only
  // for nonzero.
  if (info.rqlextServer[0] == '\0' || std::strcmp(server, info.rqlextServer) != 0) {
    setCatalogue(c.sqlstate, c.msgtext, "38703", 69, KMX0069E_msg, info.rqlextServer);
    return -1;
  }
  return 0;
}

// Runs once per statement. It allocates the pad, connects, prepares and binds the INSERT, then
// stores and inserts the first row.
int32_t firstRoutine(const Call& c) {
  // calloc zeroes the pad, so releasePad finds null pointers and a zero baseCalled wherever setup
  // stopped.
  auto* pad = static_cast<_VideoPad*>(std::calloc(1, sizeof(_VideoPad)));
  if (pad == nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  // The pad is recorded before anything else can fail, so the finalRoutine that run calls on
  // failure frees the partial allocations.
  _vSetVideoPad(c.sp, pad);
  pad->longValLen = 4;
  pad->shortValLen = 2;
  pad->varcharLen = 8;
  pad->thumbnailLen = -1;
  pad->misc = static_cast<MISC*>(std::calloc(1, sizeof(MISC)));
  pad->pvattrs = static_cast<_TAVOVideoAttrs*>(std::calloc(1, sizeof(_TAVOVideoAttrs)));
  pad->pThumbnail = static_cast<RQLVIDEOTHUMBNAIL*>(std::calloc(1, sizeof(RQLVIDEOTHUMBNAIL)));
  // Only the parsed types need a header parser instance; for types 2 and 3 pinstance stays null.
  if (parsed(c)) pad->pinstance = static_cast<VHdrInstance*>(std::calloc(1, sizeof(VHdrInstance)));
  if (pad->misc == nullptr || pad->pvattrs == nullptr || pad->pThumbnail == nullptr ||
      (parsed(c) && pad->pinstance == nullptr)) {
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  // These indicators never change: the identity is always 33 characters and the key four bytes.
  pad->misc->identityLen = 33;
  pad->misc->pkLen = 4;
  // The database to connect to: the import's argument, or the changed handle's.
  char server[64] = {};
  if (c.op == Op::Import) {
    DATABASE_INFO info;
    _bestBuildDBINFO(c.dbinfo, &info);
    // An import must name the statement's own database; an empty rqlextServer always fails with
    // 38613.
    if (info.rqlextServer[0] == '\0' || std::strcmp(c.target, info.rqlextServer) != 0) {
      setCatalogue(c.sqlstate, c.msgtext, "38613", 69, KMX0069E_msg, info.rqlextServer);
      return -1;
    }
    // The name is cut to 63 characters to fit server.
    std::snprintf(server, sizeof server, "%s", c.target);
  } else if (int32_t rc = checkChangeHandle(c, server); rc != 0) {
    return rc;
  }
  USESessionHandle h = nullptr;
  // The insert runs on a connection of its own, opened to the checked database.
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(server), 1, &h) < 0 || h == nullptr) {
    kmx::mediaudf::setNoServer(c.sqlstate, c.msgtext, server);
    return -38615;
  }
  // Recorded at once, so that any later failure has releasePad roll back and disconnect it.
  _bestSetScratchConnection(c.sp, h);
  USEStatementHandle st = nullptr;
  if (_bestAllocStmt(h, &st) < 0 || st == nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38617", 71, KMX0071E_msg, server);
    return -38617;
  }
  pad->stmt = st;
  // The header is parsed before the content is stored. An import learns its staging table from
  // the core; a change names it directly.
  if (int32_t rc = describeRow(c); rc != 0) return rc;
  // On an import the core writes the staging table's name here as a C string; a change leaves it
  // unused.
  unsigned char attrTable[64] = {};
  // Who stages the row: the statement's mark, the same for every row it prepares this for.
  char mark[KMX_STAGED_SQL_MAX];
  // The mark is formatted into the INSERT text once, so every row of the statement is staged with
  // the same mark.
  if (_bestStagedSql(KMX_STAGED_MARK, mark, sizeof mark, c.sqlstate, c.msgtext) != 0) return -38624;
  // Sized for the longer import text plus a table name of up to 64 bytes and the mark.
  char buf[sizeof kImportInsert + 64 + KMX_STAGED_SQL_MAX];
  // An import stores its content first, because the staging table name comes from the core. A
  // change prepares and binds first and stores only after that, just before the insert.
  if (c.op == Op::Import) {
    if (int32_t rc = storeContent(c, attrTable); rc != 0) return rc;
    const std::string table = reinterpret_cast<char*>(attrTable);
    std::snprintf(buf, sizeof buf, kImportInsert, table.c_str(), mark);
  } else {
    std::snprintf(buf, sizeof buf, kChangeInsert, mark);
  }
  const std::string sql = buf;
  if (int32_t rc = kmx::vudf::prepare(c.sp, st, sql, c.sqlstate, c.msgtext); rc != 0) return rc;
  if (kmx::vudf::bindAttrInsert(pad) < 0) {
    setError(c.sqlstate, c.msgtext, "38622", "");
    getError(c.sp, c.msgtext);
    return -38622;
  }
  // Here the change's content is stored, once the statement is prepared and bound.
  if (c.op != Op::Import)
    if (int32_t rc = storeContent(c, attrTable); rc != 0) return rc;
  // The first row's attribute INSERT and commit, the same step normalRoutine ends with.
  return insertAndCommit(c);
}

int32_t normalRoutine(const Call& c) {
  // A later call without a pad has nothing to work with, so it fails with 38601.
  if (_vVideoPad(c.sp) == nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  // Each change row's handle is checked again against the statement's database, because the
  // connection opened on the first row is reused. Imports are not checked again here.
  if (c.op != Op::Import) {
    char server[64] = {};
    if (int32_t rc = checkChangeHandle(c, server); rc != 0) return rc;
  }
  if (int32_t rc = describeRow(c); rc != 0) return rc;
  // Later rows reuse the statement prepared on the first call, so the table name the core returns
  // here is not read.
  unsigned char attrTable[64] = {};
  if (int32_t rc = storeContent(c, attrTable); rc != 0) return rc;
  return insertAndCommit(c);
}

// The inputs an entry checks before anything else.
struct Inputs {
  bool required;                  // every required input is present
  const char* format;             // types 0, 1 (null: the empty word)
  const int32_t* storage;         // types 0, 2
  const sqludf_lvarchar* target;  // types 1, 3: the target file name (null: none)
  bool askLength;                 // the entry asks the locator's length first
};

// Steps 2 to 9 of every entry; the result (199 bytes) and its indicator.
void run(Call& c, const Inputs& in, char* result, sqludf_nullind* resultInd) {
  // The final call is handled before any argument or indicator is looked at.
  if (*c.call == SQLUDF_FINAL_CALL) {
    finalRoutine(c);
    return;
  }
  *resultInd = -1;
  // A missing required input fails with 38V00 and returns without releasing anything.
  if (!in.required) {
    setCatalogue(c.sqlstate, c.msgtext, "38V00", 101, KMX0101E_msg);
    return;
  }
  // A failing sqludf_length stops the call with 38701 and its return code in the message text.
  if (in.askLength) {
    int64_t length = 0;
    if (int32_t rc = sqludf_length(c.locator, &length); rc != 0) {
      setError(c.sqlstate, c.msgtext, "38701", "sqludf_length() rc=" + std::to_string(rc));
      // On the first call nothing is allocated yet, and the host makes no final call after a
      // failed first call; later calls release everything here.
      if (*c.call == SQLUDF_FIRST_CALL) return;
      finalRoutine(c);
      return;
    }
  }
  // For locator types, a non-empty target name selects 'X' and becomes the file name; an absent or
  // empty one selects 'I' with no file. For example, target "clip.mpg" gives 'X'.
  if (fromLocator(c)) {
    c.storage = in.target == nullptr || in.target->length == 0 ? 'I' : 'X';
    c.file = c.storage == 'X' ? in.target : nullptr;
  } else if (*in.storage == 1 || *in.storage == 0) {
    c.storage = *in.storage == 1 ? 'I' : 'X';
  } else {
    setCatalogue(c.sqlstate, c.msgtext, "38600", 102, KMX0102E_msg);
    if (*c.call != SQLUDF_FIRST_CALL) finalRoutine(c);
    return;
  }
  // Only the parsed types carry a format word; the attribute types are checked for the length of
  // their record instead.
  if (parsed(c)) {
    // The word is checked and upper-cased in a copy; the argument is never written.
    std::snprintf(c.format, sizeof c.format, "%s", in.format != nullptr ? in.format : "");
    if (vCheckFormatWord(c.format) != 0) {
      setCatalogue(c.sqlstate, c.msgtext, "38600", 103, KMX0103E_msg);
      if (*c.call != SQLUDF_FIRST_CALL) finalRoutine(c);
      return;
    }
  } else if (c.attrs->length < KMX_V_ATTRS_SIZE) {
    setCatalogue(c.sqlstate, c.msgtext, "38600", 401, KMX0401E_msg);
    if (*c.call != SQLUDF_FIRST_CALL) finalRoutine(c);
    return;
  }
  // The host's call type picks the routine: the first call builds the pad and statement, later
  // calls reuse them.
  const int32_t rc = *c.call == SQLUDF_FIRST_CALL ? firstRoutine(c) : normalRoutine(c);
  if (rc == 0) {
    // The 199-byte handle the core wrote into misc becomes the UDF result, with a non-null
    // indicator.
    std::memcpy(result, _vVideoPad(c.sp)->misc->handle, 199);
    *resultInd = 0;
    return;
  }
  // A failed routine releases everything now, on the first call as well as later ones, because the
  // host makes no final call after a failed first call.
  finalRoutine(c);
}

// A null indicator pointer or a negative indicator both count as an SQL NULL argument.
bool present(const sqludf_nullind* ind) { return ind != nullptr && *ind >= 0; }

}  // namespace

// ---- imports --------------------------------------------------------------------------------

VUDF_EXPORT void _rqlvideoFromFile(const char* db, const sqludf_lvarchar* file, const char* format,
                                   const int32_t* storage, const sqludf_lvarchar* comment, char* result,
                                   const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
                                   const sqludf_nullind* formatInd, const sqludf_nullind* storageInd,
                                   const sqludf_nullind* commentInd, sqludf_nullind* resultInd, VUDF_TAIL) {
  // The trace reads each argument through its indicator and records the 199-byte result and its
  // indicator.
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_rqlvideoFromFile,
                              {piece(db, dbInd), piece(file, fileInd), piece(format, formatInd),
                               piece(storage, storageInd), piece(comment, commentInd)},
                              {*dbInd, *fileInd, *formatInd, *storageInd, *commentInd}, fname, specname, call,
                              sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 0 import: the database name is the target, and the comment is passed as given.
  Call c{Op::Import, 0,       db,       file,    nullptr, {},   'I',   comment,
         nullptr,    nullptr, sqlstate, msgtext, sp,      call, dbinfo};
  // db, file and storage are required; format is optional. No target name applies and no locator
  // length is asked.
  run(c,
      {present(dbInd) && present(fileInd) && present(storageInd), present(formatInd) ? format : nullptr,
       storage, nullptr, false},
      result, resultInd);
}

// Imports content given by a locator, with its header parsed.
VUDF_EXPORT void _rqlvideoFromBlob(const char* db, const sqludf_locator* content, const char* format,
                                   const sqludf_lvarchar* target, const sqludf_lvarchar* comment,
                                   char* result, const sqludf_nullind* dbInd,
                                   const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
                                   const sqludf_nullind* targetInd, const sqludf_nullind* commentInd,
                                   sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_rqlvideoFromBlob,
                              {piece(db, dbInd), piece(content, contentInd), piece(format, formatInd),
                               piece(target, targetInd), piece(comment, commentInd)},
                              {*dbInd, *contentInd, *formatInd, *targetInd, *commentInd}, fname, specname,
                              call, sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 1 import: no file name here; run sets the file to the target name when one is given.
  Call c{Op::Import, 1,       db,       nullptr, content, {},   'I',   comment,
         nullptr,    nullptr, sqlstate, msgtext, sp,      call, dbinfo};
  // db and content are required. Format and target are optional, storage is not read, and the
  // locator's length is asked first.
  run(c,
      {present(dbInd) && present(contentInd), present(formatInd) ? format : nullptr, nullptr,
       present(targetInd) ? target : nullptr, true},
      result, resultInd);
}

// Imports a file with the caller's attribute record and optional thumbnail.
VUDF_EXPORT void _rqlvideoFromUserFile(const char* db, const sqludf_lvarchar* file, const int32_t* storage,
                                       const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs,
                                       const sqludf_lvarchar* thumbnail, char* result,
                                       const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
                                       const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
                                       const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd,
                                       sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(
      sp, kmxtVideoComponentFunction_rqlvideoFromUserFile,
      {piece(db, dbInd), piece(file, fileInd), piece(storage, storageInd), piece(comment, commentInd),
       piece(attrs, attrsInd), piece(thumbnail, thumbnailInd)},
      {*dbInd, *fileInd, *storageInd, *commentInd, *attrsInd, *thumbnailInd}, fname, specname, call, sqlstate,
      msgtext, TracePiece{result, 199}, resultInd);
  // Type 2 import: the thumbnail is kept only when its indicator is present, otherwise describeRow
  // sends NULL.
  Call c{Op::Import, 2,       db,      file,  nullptr,
         {},         'I',     comment, attrs, present(thumbnailInd) ? thumbnail : nullptr,
         sqlstate,   msgtext, sp,      call,  dbinfo};
  // db, file, storage and attrs are required; there is no format word.
  run(c,
      {present(dbInd) && present(fileInd) && present(storageInd) && present(attrsInd), nullptr, storage,
       nullptr, false},
      result, resultInd);
}

// Imports locator content with the caller's attribute record and optional thumbnail.
VUDF_EXPORT void _rqlvideoFromUserBlob(const char* db, const sqludf_locator* content,
                                       const sqludf_lvarchar* target, const sqludf_lvarchar* comment,
                                       const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
                                       char* result, const sqludf_nullind* dbInd,
                                       const sqludf_nullind* contentInd, const sqludf_nullind* targetInd,
                                       const sqludf_nullind* commentInd, const sqludf_nullind* attrsInd,
                                       const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
                                       VUDF_TAIL) {
  kmx::vudf::TraceScope trace(
      sp, kmxtVideoComponentFunction_rqlvideoFromUserBlob,
      {piece(db, dbInd), piece(content, contentInd), piece(target, targetInd), piece(comment, commentInd),
       piece(attrs, attrsInd), piece(thumbnail, thumbnailInd)},
      {*dbInd, *contentInd, *targetInd, *commentInd, *attrsInd, *thumbnailInd}, fname, specname, call,
      sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 3 import: file starts null, and run may set it to the target name.
  Call c{Op::Import, 3,       db,      nullptr, content,
         {},         'I',     comment, attrs,   present(thumbnailInd) ? thumbnail : nullptr,
         sqlstate,   msgtext, sp,      call,    dbinfo};
  // db, content and attrs are required; unlike the content and replace locator entries, this one
  // does not ask the locator's length.
  run(c,
      {present(dbInd) && present(contentInd) && present(attrsInd), nullptr, nullptr,
       present(targetInd) ? target : nullptr, false},
      result, resultInd);
}

// ---- new content for an existing object: content keeps the comment, replace sets it -------------

namespace {

// The content entries pass this marker as the comment, so the core keeps the object's stored
// comment.
const sqludf_lvarchar* keep() { return KMX_KEEP_COMMENT; }

}  // namespace

// Gives an existing object new content from a file, with its header parsed and the stored comment
// kept.
VUDF_EXPORT void _contentFromFile(const char* handle, const sqludf_lvarchar* file, const char* format,
                                  const int32_t* storage, char* result, const sqludf_nullind* handleInd,
                                  const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
                                  const sqludf_nullind* storageInd, sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(
      sp, kmxtVideoComponentFunction_contentFromFile,
      {piece(handle, handleInd), piece(file, fileInd), piece(format, formatInd), piece(storage, storageInd)},
      {*handleInd, *fileInd, *formatInd, *storageInd}, fname, specname, call, sqlstate, msgtext,
      TracePiece{result, 199}, resultInd);
  // The old handle is the target; checkChangeHandle decodes it in both routines.
  Call c{Op::Content, 0,       handle,   file,    nullptr, {},   'I',   keep(),
         nullptr,     nullptr, sqlstate, msgtext, sp,      call, dbinfo};
  // handle, file and storage are required; format is optional.
  run(c,
      {present(handleInd) && present(fileInd) && present(storageInd), present(formatInd) ? format : nullptr,
       storage, nullptr, false},
      result, resultInd);
}

// Gives an existing object new content from a file with the caller's attributes, keeping the
// stored comment.
VUDF_EXPORT void _contentFromUserFile(const char* handle, const sqludf_lvarchar* file, const int32_t* storage,
                                      const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
                                      char* result, const sqludf_nullind* handleInd,
                                      const sqludf_nullind* fileInd, const sqludf_nullind* storageInd,
                                      const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd,
                                      sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_contentFromUserFile,
                              {piece(handle, handleInd), piece(file, fileInd), piece(storage, storageInd),
                               piece(attrs, attrsInd), piece(thumbnail, thumbnailInd)},
                              {*handleInd, *fileInd, *storageInd, *attrsInd, *thumbnailInd}, fname, specname,
                              call, sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 2 change with the keep marker as comment and an optional thumbnail.
  Call c{Op::Content, 2,       handle, file,  nullptr,
         {},          'I',     keep(), attrs, present(thumbnailInd) ? thumbnail : nullptr,
         sqlstate,    msgtext, sp,     call,  dbinfo};
  // handle, file, storage and attrs are required.
  run(c,
      {present(handleInd) && present(fileInd) && present(storageInd) && present(attrsInd), nullptr, storage,
       nullptr, false},
      result, resultInd);
}

// Gives an existing object new content from a locator, parsed, keeping the stored comment.
VUDF_EXPORT void _contentFromBlob(const char* handle, const sqludf_locator* content, const char* format,
                                  const sqludf_lvarchar* target, char* result,
                                  const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
                                  const sqludf_nullind* formatInd, const sqludf_nullind* targetInd,
                                  sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_contentFromBlob,
                              {piece(handle, handleInd), piece(content, contentInd), piece(format, formatInd),
                               piece(target, targetInd)},
                              {*handleInd, *contentInd, *formatInd, *targetInd}, fname, specname, call,
                              sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 1 change; file is set by run from the target name.
  Call c{Op::Content, 1,       handle,   nullptr, content, {},   'I',   keep(),
         nullptr,     nullptr, sqlstate, msgtext, sp,      call, dbinfo};
  // handle and content are required; the locator's length is asked first.
  run(c,
      {present(handleInd) && present(contentInd), present(formatInd) ? format : nullptr, nullptr,
       present(targetInd) ? target : nullptr, true},
      result, resultInd);
}

// Gives an existing object new locator content with the caller's attributes, keeping the stored
// comment.
VUDF_EXPORT void _contentFromUserBlob(const char* handle, const sqludf_locator* content,
                                      const sqludf_lvarchar* target, const sqludf_lvarchar* attrs,
                                      const sqludf_lvarchar* thumbnail, char* result,
                                      const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
                                      const sqludf_nullind* targetInd, const sqludf_nullind* attrsInd,
                                      const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
                                      VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_contentFromUserBlob,
                              {piece(handle, handleInd), piece(content, contentInd), piece(target, targetInd),
                               piece(attrs, attrsInd), piece(thumbnail, thumbnailInd)},
                              {*handleInd, *contentInd, *targetInd, *attrsInd, *thumbnailInd}, fname,
                              specname, call, sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 3 change with the keep marker and an optional thumbnail.
  Call c{Op::Content, 3,       handle, nullptr, content,
         {},          'I',     keep(), attrs,   present(thumbnailInd) ? thumbnail : nullptr,
         sqlstate,    msgtext, sp,     call,    dbinfo};
  // handle, content and attrs are required; the locator's length is asked first.
  run(c,
      {present(handleInd) && present(contentInd) && present(attrsInd), nullptr, nullptr,
       present(targetInd) ? target : nullptr, true},
      result, resultInd);
}

// Replaces an object's content from a file, parsed, setting the comment to the argument.
VUDF_EXPORT void _replaceFromFile(const char* handle, const sqludf_lvarchar* file, const char* format,
                                  const int32_t* storage, const sqludf_lvarchar* comment, char* result,
                                  const sqludf_nullind* handleInd, const sqludf_nullind* fileInd,
                                  const sqludf_nullind* formatInd, const sqludf_nullind* storageInd,
                                  const sqludf_nullind* commentInd, sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_replaceFromFile,
                              {piece(handle, handleInd), piece(file, fileInd), piece(format, formatInd),
                               piece(storage, storageInd), piece(comment, commentInd)},
                              {*handleInd, *fileInd, *formatInd, *storageInd, *commentInd}, fname, specname,
                              call, sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // A NULL comment argument is passed as null, meaning no comment, rather than the keep marker.
  Call c{
      Op::Replace, 0,       handle,   file,    nullptr, {},   'I',   present(commentInd) ? comment : nullptr,
      nullptr,     nullptr, sqlstate, msgtext, sp,      call, dbinfo};
  // handle, file and storage are required; format is optional.
  run(c,
      {present(handleInd) && present(fileInd) && present(storageInd), present(formatInd) ? format : nullptr,
       storage, nullptr, false},
      result, resultInd);
}

// Replaces an object's content from a file with the caller's attributes, setting the comment.
VUDF_EXPORT void _replaceFromUserFile(const char* handle, const sqludf_lvarchar* file, const int32_t* storage,
                                      const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs,
                                      const sqludf_lvarchar* thumbnail, char* result,
                                      const sqludf_nullind* handleInd, const sqludf_nullind* fileInd,
                                      const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
                                      const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd,
                                      sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(
      sp, kmxtVideoComponentFunction_replaceFromUserFile,
      {piece(handle, handleInd), piece(file, fileInd), piece(storage, storageInd), piece(comment, commentInd),
       piece(attrs, attrsInd), piece(thumbnail, thumbnailInd)},
      {*handleInd, *fileInd, *storageInd, *commentInd, *attrsInd, *thumbnailInd}, fname, specname, call,
      sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 2 replace: the comment and the thumbnail are each taken only when their indicators are
  // present.
  Call c{Op::Replace, 2,
         handle,      file,
         nullptr,     {},
         'I',         present(commentInd) ? comment : nullptr,
         attrs,       present(thumbnailInd) ? thumbnail : nullptr,
         sqlstate,    msgtext,
         sp,          call,
         dbinfo};
  // handle, file, storage and attrs are required.
  run(c,
      {present(handleInd) && present(fileInd) && present(storageInd) && present(attrsInd), nullptr, storage,
       nullptr, false},
      result, resultInd);
}

// Replaces an object's content from a locator, parsed, setting the comment.
VUDF_EXPORT void _replaceFromBlob(const char* handle, const sqludf_locator* content, const char* format,
                                  const sqludf_lvarchar* target, const sqludf_lvarchar* comment, char* result,
                                  const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
                                  const sqludf_nullind* formatInd, const sqludf_nullind* targetInd,
                                  const sqludf_nullind* commentInd, sqludf_nullind* resultInd, VUDF_TAIL) {
  kmx::vudf::TraceScope trace(sp, kmxtVideoComponentFunction_replaceFromBlob,
                              {piece(handle, handleInd), piece(content, contentInd), piece(format, formatInd),
                               piece(target, targetInd), piece(comment, commentInd)},
                              {*handleInd, *contentInd, *formatInd, *targetInd, *commentInd}, fname, specname,
                              call, sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 1 replace; a NULL comment becomes no comment.
  Call c{
      Op::Replace, 1,       handle,   nullptr, content, {},   'I',   present(commentInd) ? comment : nullptr,
      nullptr,     nullptr, sqlstate, msgtext, sp,      call, dbinfo};
  // handle and content are required; the locator's length is asked first.
  run(c,
      {present(handleInd) && present(contentInd), present(formatInd) ? format : nullptr, nullptr,
       present(targetInd) ? target : nullptr, true},
      result, resultInd);
}

// Replaces an object's content from a locator with the caller's attributes, setting the comment.
VUDF_EXPORT void _replaceFromUserBlob(const char* handle, const sqludf_locator* content,
                                      const sqludf_lvarchar* target, const sqludf_lvarchar* comment,
                                      const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
                                      char* result, const sqludf_nullind* handleInd,
                                      const sqludf_nullind* contentInd, const sqludf_nullind* targetInd,
                                      const sqludf_nullind* commentInd, const sqludf_nullind* attrsInd,
                                      const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
                                      VUDF_TAIL) {
  kmx::vudf::TraceScope trace(
      sp, kmxtVideoComponentFunction_replaceFromUserBlob,
      {piece(handle, handleInd), piece(content, contentInd), piece(target, targetInd),
       piece(comment, commentInd), piece(attrs, attrsInd), piece(thumbnail, thumbnailInd)},
      {*handleInd, *contentInd, *targetInd, *commentInd, *attrsInd, *thumbnailInd}, fname, specname, call,
      sqlstate, msgtext, TracePiece{result, 199}, resultInd);
  // Type 3 replace with an optional comment and an optional thumbnail.
  Call c{Op::Replace, 3,
         handle,      nullptr,
         content,     {},
         'I',         present(commentInd) ? comment : nullptr,
         attrs,       present(thumbnailInd) ? thumbnail : nullptr,
         sqlstate,    msgtext,
         sp,          call,
         dbinfo};
  // handle, content and attrs are required; the locator's length is asked first.
  run(c,
      {present(handleInd) && present(contentInd) && present(attrsInd), nullptr, nullptr,
       present(targetInd) ? target : nullptr, true},
      result, resultInd);
}

// The exported form of getError: returns the last diagnostic's native code and extends or replaces
// msgtext as getError does.
VUDF_EXPORT int32_t udfGetError(SCRATCHPAD* sp, char* msgtext) { return getError(sp, msgtext); }
