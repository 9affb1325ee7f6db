// audf_import.cpp: the audio import UDFs behind TAVOSYS.RQLAudio and the change UDFs behind
// TAVOSYS.content and TAVOSYS.replace. Each row's call describes the clip (its header parsed, or
// the user's record), lets the base import or content core of kmxbudf store the content and
// stage the base row, inserts the attribute row into the staging table, and commits on the UDF's
// own request-server connection. The connection, the prepared
// INSERT and the records live from the first to the final call; any failed call releases them
// at once, so a statement that stops after a failure leaves nothing behind.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "audf_trace_int.h"
#include "audf_udf_int.h"
#include "kmxmsgs.h"

using namespace kmx::audf;

namespace {

const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// One row's arguments, as the entries hand them on.
struct ImportArgs {
  int kind;
  const char* db;               // an import's database; a change's handle
  const sqludf_lvarchar* file;  // the file (file kinds) or the target file (locator kinds); null: none
  const sqludf_locator* locator;
  std::string format;              // validated by the entry
  const sqludf_lvarchar* comment;  // null: none
  const sqludf_lvarchar* attrs;    // user kinds
  char storage;
  bool change = false;  // content or replace of the object whose handle db is
};

struct Call {
  char* sqlstate;
  char* msgtext;
  SCRATCHPAD* sp;
  const sqludf_call_type* type;
  const sqludf_dbinfo* dbinfo;
};

_AudioPad* pad(const Call& c) { return static_cast<_AudioPad*>(mediaPointer(c.sp)); }

// Releases everything of the statement: the access verdicts, the core's state, the records,
// the INSERT, and the connection after a rollback of whatever was not committed.
int32_t udfLastCall(const Call& c) {
  int32_t rc = 0;
  // The access verdicts the base core kept for a change (also when the core refused it).
  _bestReleaseAccess(c.sp);
  // Frees the state the base import or content core keeps in the scratchpad, before the pad and
  // the connection it may refer to are gone.
  _freeAPI(c.sp);
  if (_AudioPad* p = pad(c)) {
    delete p->misc;
    if (p->stmt != nullptr) rc = _bestFreeStmt(p->stmt, SQL_DROP);
    delete p->paattrs;
    delete p;
    setMediaPointer(c.sp, nullptr);
  }
  if (USESessionHandle h = _bestScratchConnection(c.sp)) {
    // Anything this statement staged and did not commit is rolled back before the connection is
    // closed, so a failed row leaves no partial base or attribute row.
    rc = _bestTransact(h, SQL_ROLLBACK);
    const int32_t d = _bestDisconnect(h);
    if (d != 0) rc = d;
    _bestSetScratchConnection(c.sp, nullptr);
  }
  return rc;
}

// The clip of this row into the pad's record: parsed, or the user's record converted.
int describe(const Call& c, const ImportArgs& a) {
  _AudioPad* p = pad(c);
  // A user kind takes the caller's record as it is and skips header parsing; a refused record
  // gives -38600, with the state and message set by takeUserAttrs.
  if (userKind(a.kind)) return takeUserAttrs(p, a.attrs, c.sqlstate, c.msgtext) ? 0 : -38600;
  // The record is zeroed for every parsed row so that no field of an earlier row's clip survives
  // into this one when the parser fills only some of them.
  std::memset(p->paattrs, 0, kAttrsSize);
  // Only file kinds pass a file name; for locator kinds the name stays empty and the locator
  // carries the content instead.
  const std::string name =
      a.file != nullptr && fileKind(a.kind) ? std::string(a.file->data, a.file->length) : std::string();
  return udfPrepareAudio(p, a.kind, name, a.locator, c.sqlstate, c.msgtext);
}

// The base import core for this row with the call's type: 0, or its negative code.
int32_t importCore(const Call& c, const ImportArgs& a, unsigned char* attrTable) {
  // The host's database information is converted for the core on every row, since the call type
  // and arguments it goes with change from row to row.
  DATABASE_INFO info;
  _bestBuildDBINFO(c.dbinfo, &info);
  _AudioPad* p = pad(c);
  MISC* m = p->misc;
  long pk = 0;
  unsigned char identity[34] = {};
  const unsigned char* schema = u("TAVOSYS");
  int16_t rc;
  // Picks one of four core routines: a change with a file kind, a change from a locator, an import
  // from a file, or an import from a locator. The locator routes get the target file only when the
  // storage letter is 'X', that is, when the entry named a non-empty target.
  if (a.change && fileKind(a.kind))
    rc = _bestContentFromFile(c.sp, c.type, &info, u(a.db), u("ZEP"), a.file, a.comment, &a.storage,
                              reinterpret_cast<unsigned char*>(m->handle), identity, &pk, attrTable,
                              c.sqlstate, c.msgtext);
  else if (a.change)
    rc = _bestContentFromBLOBLocator(c.sp, c.type, &info, u(a.db), u("ZEP"), a.locator,
                                     a.storage == 'X' ? a.file : nullptr, a.comment, &a.storage,
                                     reinterpret_cast<unsigned char*>(m->handle), identity, &pk, attrTable,
                                     c.sqlstate, c.msgtext);
  else if (fileKind(a.kind))
    rc = _bestImportFromFile(c.sp, c.type, &info, schema, u(kExtender), u("ZEP"), nullptr, a.file, a.comment,
                             &a.storage, reinterpret_cast<unsigned char*>(m->handle), identity, &pk,
                             attrTable, c.sqlstate, c.msgtext);
  else
    rc = _bestImportFromBLOBLocator(c.sp, c.type, &info, schema, u(kExtender), u("ZEP"), nullptr, a.locator,
                                    a.storage == 'X' ? a.file : nullptr, a.comment, &a.storage,
                                    reinterpret_cast<unsigned char*>(m->handle), identity, &pk, attrTable,
                                    c.sqlstate, c.msgtext);
  // On failure the core's negative code is returned unchanged and neither baseCalled nor the
  // identity and key in MISC are touched, so the pad keeps the last successful row's values.
  if (rc < 0) return rc;
  p->baseCalled = 1;
  // The identity is copied as 33 bytes and then terminated at index 33, whatever the core wrote
  // after it; the key is narrowed from long to the 32-bit value MISC holds.
  std::memcpy(m->identity, identity, 33);
  m->identity[33] = '\0';
  m->pk = static_cast<int32_t>(pk);
  return 0;
}

int32_t udfFirstCall(const Call& c, const ImportArgs& a) {
  // The pad is attached to the scratchpad as soon as it exists, so a failure at any later step
  // leaves run's udfLastCall able to find and free whatever was allocated so far.
  auto* p = new (std::nothrow) _AudioPad();
  if (p == nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  setMediaPointer(c.sp, p);
  p->kind = a.kind;
  p->misc = new (std::nothrow) MISC();
  p->paattrs = new (std::nothrow) TAVOAudioAttrs();
  // Either allocation may fail independently; udfLastCall deletes both members, so a null one left
  // behind here does no harm there.
  if (p->misc == nullptr || p->paattrs == nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  // Fixed lengths for the identity (33 characters) and the 4-byte key held in MISC.
  p->misc->identityLen = 33;
  p->misc->pkLen = 4;
  // The database to connect to: an import's argument, which must be the statement's; a change's
  // handle, which must name the statement's.
  std::string db = a.db;
  // A change takes its database from the handle: the handle must decode, must carry this
  // extender's name, and its server must be the statement's database, or the call fails with
  // -38610 or -38703 before any connection.
  if (a.change) {
    unsigned char server[64] = {}, extender[16] = {};
    if (_bestDecodeHandle(u(a.db), server, nullptr, nullptr, nullptr, nullptr, nullptr, extender, nullptr) !=
            0 ||
        std::strcmp(reinterpret_cast<char*>(extender), kExtender) != 0) {
      setCatalogue(c.sqlstate, c.msgtext, "38610", 70, KMX0070E_msg);
      return -38610;
    }
    if (!currentDatabase(reinterpret_cast<char*>(server))) {
      setCatalogue(c.sqlstate, c.msgtext, "38703", 363, KMX0363E_msg);
      return -38703;
    }
    db = reinterpret_cast<char*>(server);
  } else {
    DATABASE_INFO info;
    _bestBuildDBINFO(c.dbinfo, &info);
    // An import's database argument must match the request-server name in the statement's database
    // information exactly, and an empty name there refuses every import.
    if (info.rqlextServer[0] == '\0' || std::strcmp(a.db, info.rqlextServer) != 0) {
      setCatalogue(c.sqlstate, c.msgtext, "38613", 69, KMX0069E_msg, a.db);
      return -1;
    }
  }
  // A user's record too short to be one fails before any connection.
  if (userKind(a.kind) && (a.attrs == nullptr || a.attrs->length < kAttrsSize)) {
    setCatalogue(c.sqlstate, c.msgtext, "38600", 401, KMX0401E_msg);
    return -38600;
  }
  USESessionHandle h = nullptr;
  // The connection is stored in the scratchpad only after it succeeds; on failure setNoServer
  // fills the state and message and nothing needs disconnecting.
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(&db[0]), 1, &h) < 0 || h == nullptr) {
    kmx::mediaudf::setNoServer(c.sqlstate, c.msgtext, db.c_str());
    return -38615;
  }
  _bestSetScratchConnection(c.sp, h);
  // The clip is described before the core runs so that a header that cannot be read stops the row
  // before any content is stored or any base row staged.
  if (int rc = describe(c, a); rc != 0) return rc;
  // Filled by the core on this first call only; it names the attribute table an import inserts
  // into, while later rows pass null and reuse the INSERT prepared here.
  unsigned char attrTable[64] = {};
  if (int32_t rc = importCore(c, a, attrTable); rc != 0) return rc;
  if (_bestAllocStmt(h, &p->stmt) < 0 || p->stmt == nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38617", 71, KMX0071E_msg, db.c_str());
    return -38617;
  }
  // A change stages its attributes where the column triggers take a changed object's from.
  const std::string table =
      a.change ? std::string("TAVOSYS.RQLAUDIOATTRIMPORT") : reinterpret_cast<char*>(attrTable);
  // The INSERT is prepared once, against the staging table for a change or the core's attribute
  // table for an import, and reused for every later row of the statement.
  if (int32_t rc = prepareAttrInsert(p, h, table, a.change, c.sqlstate, c.msgtext); rc != 0) return rc;
  return insertAndCommit(p, h, c.sqlstate, c.msgtext);
}

int32_t udfNextCall(const Call& c, const ImportArgs& a) {
  _AudioPad* p = pad(c);
  // Because run releases the pad and the connection after any failed call, a later row's normal
  // call can find nothing; it then repeats the whole first call, connection and INSERT included.
  if (p == nullptr || p->stmt == nullptr) return udfFirstCall(c, a);  // a first call that never ran
  // The record length is checked for every row, since each row brings its own record.
  if (userKind(a.kind) && (a.attrs == nullptr || a.attrs->length < kAttrsSize)) {
    setCatalogue(c.sqlstate, c.msgtext, "38600", 401, KMX0401E_msg);
    return -38600;
  }
  if (int rc = describe(c, a); rc != 0) return rc;
  if (int32_t rc = importCore(c, a, nullptr); rc != 0) return rc;
  // Reuses the connection and the prepared INSERT of the first call; each row is committed on its
  // own.
  return insertAndCommit(p, _bestScratchConnection(c.sp), c.sqlstate, c.msgtext);
}

// The frame of every import entry: the final call, the argument checks, the first or normal
// call, the result, and the release after any failure.
void run(const Call& c, bool present, const ImportArgs& a, const char* storageError, char* result,
         sqludf_nullind* resultInd) {
  // The final call only releases; the result and its indicator are left as they are.
  if (*c.type == SQLUDF_FINAL_CALL) {
    // Whatever the last row's arguments were: the host passes them again to this call.
    udfLastCall(c);
    return;
  }
  *resultInd = -1;
  // The checks run in this order, so a missing required argument is reported before a bad storage
  // value, and both before an invalid format; each failure also releases the statement's state
  // below.
  if (!present) {
    setCatalogue(c.sqlstate, c.msgtext, "38A00", 101, KMX0101E_msg);
  } else if (storageError != nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38600", 102, KMX0102E_msg);
  } else if (ValidFormat(a.format.c_str()) != 0) {
    setCatalogue(c.sqlstate, c.msgtext, "38600", 103, KMX0103E_msg);
  } else {
    // A normal call still goes to udfNextCall, which itself falls back to a first call when
    // nothing from an earlier row is left.
    const int32_t rc = *c.type == SQLUDF_FIRST_CALL ? udfFirstCall(c, a) : udfNextCall(c, a);
    if (rc == 0) {
      // The result takes the first 199 bytes of the handle the core wrote into MISC and is
      // terminated at index 199, so the result buffer must hold at least 200 bytes.
      std::memcpy(result, pad(c)->misc->handle, 199);
      result[199] = '\0';
      *resultInd = 0;
      return;
    }
  }
  // Reached on any failure, so no connection, statement or record outlives a failed row.
  udfLastCall(c);
}

// The file or target name of an entry: null when the argument is null.
const sqludf_lvarchar* present(const sqludf_lvarchar* v, const sqludf_nullind* ind) {
  // Only an indicator of exactly 0 counts as given; any negative one yields null.
  return *ind == 0 ? v : nullptr;
}

std::string formatOf(const char* format, const sqludf_nullind* ind) {
  // A null format, or one whose indicator is not 0, becomes an empty string; otherwise at most the
  // first 9 characters are kept.
  return *ind == 0 && format != nullptr ? std::string(format, strnlen(format, 9)) : std::string();
}

// The storage letter of a locator entry: 'X' when a target file is named.
char targetStorage(const sqludf_lvarchar* file, const sqludf_nullind* ind) {
  // A target file counts only when it is given and has at least one byte; an empty name stores the
  // content inside the database ('I').
  return *ind == 0 && file != nullptr && file->length > 0 ? 'X' : 'I';
}

// What an entry hands on: its trace number, kind, whether it changes an object, and its
// arguments with their indicators (null for an argument the entry has not).
struct EntryArgs {
  // The number TraceScope records for this entry, such as 7 for _rqlaudioFromFile.
  unsigned short fn;
  int kind;
  bool change;
  const char* first;  // the database name of an import, the handle of a change
  const sqludf_nullind* firstInd;
  const sqludf_locator* content;
  const sqludf_nullind* contentInd;
  // Required for file kinds, where its indicator joins the argument check; optional for locator
  // kinds, where it only selects the storage letter.
  const sqludf_lvarchar* file;  // the file of a file kind, the target file of a locator kind
  const sqludf_nullind* fileInd;
  const char* format;
  const sqludf_nullind* formatInd;
  // File kinds only: 0 selects storage in the named file ('X'), 1 storage inside the database
  // ('I'); any other value is refused.
  const int32_t* storage;
  const sqludf_nullind* storageInd;
  const int32_t* last;
  const sqludf_nullind* lastInd;
  const sqludf_lvarchar* comment;  // none for content, which keeps the comment
  const sqludf_nullind* commentInd;
  const sqludf_lvarchar* attrs;
  const sqludf_nullind* attrsInd;
};

#define AUDF_TAIL                                                                         \
  char *sqlstate, const char *fname, const char *specname, char *msgtext, SCRATCHPAD *sp, \
      const sqludf_call_type *call, const sqludf_dbinfo *dbinfo

// The body of every import and change entry: the trace records (the arguments in the entry's
// order), the checks of the arguments that must be there, the storage letter, and the call.
void entry(const EntryArgs& e, char* result, sqludf_nullind* resultInd, AUDF_TAIL) {
  // Trace pieces and their indicators are gathered in the same order, so the two vectors stay
  // index for index alike.
  std::vector<TracePiece> inputs;
  std::vector<sqludf_nullind> inds;
  auto add = [&](TracePiece p, const sqludf_nullind* ind) {
    // An argument the entry does not have comes with a null indicator and is left out of the
    // trace.
    if (ind == nullptr) return;
    inputs.push_back(p);
    inds.push_back(*ind);
  };
  const bool fromFile = fileKind(e.kind);
  add(piece(e.first, e.firstInd), e.firstInd);
  if (e.contentInd != nullptr) add(piece(e.content, e.contentInd), e.contentInd);
  // The file is traced in its place among the entry's arguments: second for file kinds, after the
  // last flag for locator kinds, as the entries declare them.
  if (fromFile) add(piece(e.file, e.fileInd), e.fileInd);
  if (e.formatInd != nullptr) add(piece(e.format, e.formatInd), e.formatInd);
  if (e.storageInd != nullptr) add(piece(e.storage, e.storageInd), e.storageInd);
  if (e.lastInd != nullptr) add(piece(e.last, e.lastInd), e.lastInd);
  if (!fromFile) add(piece(e.file, e.fileInd), e.fileInd);
  if (e.commentInd != nullptr) add(piece(e.comment, e.commentInd), e.commentInd);
  if (e.attrsInd != nullptr) add(piece(e.attrs, e.attrsInd), e.attrsInd);
  TraceScope t(sp, e.fn, inputs, fname, specname, inds, call, sqlstate, msgtext);
  // An argument the entry does not have counts as given, so only the arguments the entry has can
  // make the call fail.
  auto given = [](const sqludf_nullind* ind) { return ind == nullptr || *ind == 0; };
  // The first argument and the content source (the file for file kinds, the locator otherwise)
  // must be non-null, as must storage, last and attrs where the entry has them; the format and the
  // comment may be null.
  const bool args = *e.firstInd == 0 && (fromFile ? *e.fileInd == 0 : *e.contentInd == 0) &&
                    given(e.storageInd) && given(e.lastInd) && given(e.attrsInd);
  char storage = 'I';
  bool badStorage = false;
  if (fromFile) {
    // The storage value is read only when every required argument is given, so a null storage
    // argument is never dereferenced; otherwise the letter stays 'I' and no storage error is
    // raised, the missing argument being reported instead.
    storage = args && *e.storage == 0 ? 'X' : 'I';
    badStorage = args && *e.storage != 0 && *e.storage != 1;
  } else {
    storage = targetStorage(e.file, e.fileInd);
  }
  // An entry with no comment argument passes KMX_KEEP_COMMENT for a change and null for an import;
  // with the argument, a null value passes null.
  const sqludf_lvarchar* comment =
      e.commentInd != nullptr ? present(e.comment, e.commentInd) : (e.change ? KMX_KEEP_COMMENT : nullptr);
  ImportArgs a{e.kind,
               e.first,
               fromFile ? e.file : present(e.file, e.fileInd),
               e.content,
               e.formatInd != nullptr ? formatOf(e.format, e.formatInd) : std::string(),
               comment,
               e.attrs,
               storage,
               e.change};
  // badStorage travels as a non-null storageError so that run reports it only after the
  // required-argument check.
  run(Call{sqlstate, msgtext, sp, call, dbinfo}, args, a, badStorage ? "storage" : nullptr, result,
      resultInd);
}

}  // namespace

// Passes the host's trailing arguments on to entry unchanged and in the same order.
#define AUDF_ARGS sqlstate, fname, specname, msgtext, sp, call, dbinfo

extern "C" {

KMX_API void _rqlaudioFromFile(const char* db, const sqludf_lvarchar* file, const char* format,
                               const int32_t* storage, const sqludf_lvarchar* comment, char* result,
                               const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
                               const sqludf_nullind* formatInd, const sqludf_nullind* storageInd,
                               const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                               AUDF_TAIL) noexcept {
  // An import from a server file, with a format, a storage value and a comment.
  entry(EntryArgs{7, kFile, false, db, dbInd, nullptr, nullptr, file, fileInd, format, formatInd, storage,
                  storageInd, nullptr, nullptr, comment, commentInd, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _rqlaudioFromUserFile(const char* db, const sqludf_lvarchar* file, const int32_t* storage,
                                   const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs, char* result,
                                   const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
                                   const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
                                   const sqludf_nullind* attrsInd, sqludf_nullind* resultInd,
                                   AUDF_TAIL) noexcept {
  // Like the file import, but with the user's attribute record in place of a format.
  entry(EntryArgs{8, kUserFile, false, db, dbInd, nullptr, nullptr, file, fileInd, nullptr, nullptr, storage,
                  storageInd, nullptr, nullptr, comment, commentInd, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _rqlaudioFromBlob(const char* db, const sqludf_locator* content, const char* format,
                               const int32_t* last, const sqludf_lvarchar* file,
                               const sqludf_lvarchar* comment, char* result, const sqludf_nullind* dbInd,
                               const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
                               const sqludf_nullind* lastInd, const sqludf_nullind* fileInd,
                               const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                               AUDF_TAIL) noexcept {
  // An import from a locator with a last flag and an optional target file.
  entry(EntryArgs{9, kBlob, false, db, dbInd, content, contentInd, file, fileInd, format, formatInd, nullptr,
                  nullptr, last, lastInd, comment, commentInd, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _dbaAudioFromUserBlob(const char* db, const sqludf_locator* content, const int32_t* last,
                                   const sqludf_lvarchar* file, const sqludf_lvarchar* comment,
                                   const sqludf_lvarchar* attrs, char* result, const sqludf_nullind* dbInd,
                                   const sqludf_nullind* contentInd, const sqludf_nullind* lastInd,
                                   const sqludf_nullind* fileInd, const sqludf_nullind* commentInd,
                                   const sqludf_nullind* attrsInd, sqludf_nullind* resultInd,
                                   AUDF_TAIL) noexcept {
  // A locator import with the user's record and a last flag, and no format.
  entry(EntryArgs{10, kUserBlob, false, db, dbInd, content, contentInd, file, fileInd, nullptr, nullptr,
                  nullptr, nullptr, last, lastInd, comment, commentInd, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

// A locator import with neither a last flag nor a storage value; the target file alone selects the
// storage letter.
KMX_API void _rqlaudioFromLoc(const char* db, const sqludf_locator* content, const char* format,
                              const sqludf_lvarchar* file, const sqludf_lvarchar* comment, char* result,
                              const sqludf_nullind* dbInd, const sqludf_nullind* contentInd,
                              const sqludf_nullind* formatInd, const sqludf_nullind* fileInd,
                              const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                              AUDF_TAIL) noexcept {
  entry(EntryArgs{25, kLoc, false, db, dbInd, content, contentInd, file, fileInd, format, formatInd, nullptr,
                  nullptr, nullptr, nullptr, comment, commentInd, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _rqlaudioFromUserLoc(const char* db, const sqludf_locator* content, const sqludf_lvarchar* file,
                                  const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs, char* result,
                                  const sqludf_nullind* dbInd, const sqludf_nullind* contentInd,
                                  const sqludf_nullind* fileInd, const sqludf_nullind* commentInd,
                                  const sqludf_nullind* attrsInd, sqludf_nullind* resultInd,
                                  AUDF_TAIL) noexcept {
  entry(EntryArgs{26, kUserLoc, false, db, dbInd, content, contentInd, file, fileInd, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, comment, commentInd, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

// The content entries pass no comment argument, so entry hands the core KMX_KEEP_COMMENT in its
// place.
KMX_API void _contentFromFile(const char* handle, const sqludf_lvarchar* file, const char* format,
                              const int32_t* storage, char* result, const sqludf_nullind* handleInd,
                              const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
                              const sqludf_nullind* storageInd, sqludf_nullind* resultInd,
                              AUDF_TAIL) noexcept {
  entry(EntryArgs{17, kFile, true, handle, handleInd, nullptr, nullptr, file, fileInd, format, formatInd,
                  storage, storageInd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _contentFromUserFile(const char* handle, const sqludf_lvarchar* file, const int32_t* storage,
                                  const sqludf_lvarchar* attrs, char* result, const sqludf_nullind* handleInd,
                                  const sqludf_nullind* fileInd, const sqludf_nullind* storageInd,
                                  const sqludf_nullind* attrsInd, sqludf_nullind* resultInd,
                                  AUDF_TAIL) noexcept {
  // A change from a server file with the user's record; the handle takes the database argument's
  // place.
  entry(EntryArgs{19, kUserFile, true, handle, handleInd, nullptr, nullptr, file, fileInd, nullptr, nullptr,
                  storage, storageInd, nullptr, nullptr, nullptr, nullptr, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _contentFromBlob(const char* handle, const sqludf_locator* content, const char* format,
                              const int32_t* last, const sqludf_lvarchar* file, char* result,
                              const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
                              const sqludf_nullind* formatInd, const sqludf_nullind* lastInd,
                              const sqludf_nullind* fileInd, sqludf_nullind* resultInd, AUDF_TAIL) noexcept {
  entry(EntryArgs{16, kBlob, true, handle, handleInd, content, contentInd, file, fileInd, format, formatInd,
                  nullptr, nullptr, last, lastInd, nullptr, nullptr, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _contentFromUserBlob(const char* handle, const sqludf_locator* content, const int32_t* last,
                                  const sqludf_lvarchar* file, const sqludf_lvarchar* attrs, char* result,
                                  const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
                                  const sqludf_nullind* lastInd, const sqludf_nullind* fileInd,
                                  const sqludf_nullind* attrsInd, sqludf_nullind* resultInd,
                                  AUDF_TAIL) noexcept {
  entry(EntryArgs{18, kUserBlob, true, handle, handleInd, content, contentInd, file, fileInd, nullptr,
                  nullptr, nullptr, nullptr, last, lastInd, nullptr, nullptr, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

// Uses the kBlob kind, like the locator entry above, but has no last argument.
KMX_API void _contentFromLoc(const char* handle, const sqludf_locator* content, const char* format,
                             const sqludf_lvarchar* file, char* result, const sqludf_nullind* handleInd,
                             const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
                             const sqludf_nullind* fileInd, sqludf_nullind* resultInd, AUDF_TAIL) noexcept {
  entry(EntryArgs{27, kBlob, true, handle, handleInd, content, contentInd, file, fileInd, format, formatInd,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

// Uses the kUserBlob kind with neither a last argument nor a comment.
KMX_API void _contentFromUserLoc(const char* handle, const sqludf_locator* content,
                                 const sqludf_lvarchar* file, const sqludf_lvarchar* attrs, char* result,
                                 const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
                                 const sqludf_nullind* fileInd, const sqludf_nullind* attrsInd,
                                 sqludf_nullind* resultInd, AUDF_TAIL) noexcept {
  entry(EntryArgs{28, kUserBlob, true, handle, handleInd, content, contentInd, file, fileInd, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

// Unlike content, each replace entry passes a comment argument, which may be null.
KMX_API void _replaceFromFile(const char* handle, const sqludf_lvarchar* file, const char* format,
                              const int32_t* storage, const sqludf_lvarchar* comment, char* result,
                              const sqludf_nullind* handleInd, const sqludf_nullind* fileInd,
                              const sqludf_nullind* formatInd, const sqludf_nullind* storageInd,
                              const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                              AUDF_TAIL) noexcept {
  entry(EntryArgs{21, kFile, true, handle, handleInd, nullptr, nullptr, file, fileInd, format, formatInd,
                  storage, storageInd, nullptr, nullptr, comment, commentInd, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _replaceFromUserFile(const char* handle, const sqludf_lvarchar* file, const int32_t* storage,
                                  const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs, char* result,
                                  const sqludf_nullind* handleInd, const sqludf_nullind* fileInd,
                                  const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
                                  const sqludf_nullind* attrsInd, sqludf_nullind* resultInd,
                                  AUDF_TAIL) noexcept {
  entry(EntryArgs{23, kUserFile, true, handle, handleInd, nullptr, nullptr, file, fileInd, nullptr, nullptr,
                  storage, storageInd, nullptr, nullptr, comment, commentInd, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _replaceFromBlob(const char* handle, const sqludf_locator* content, const char* format,
                              const int32_t* last, const sqludf_lvarchar* file,
                              const sqludf_lvarchar* comment, char* result, const sqludf_nullind* handleInd,
                              const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
                              const sqludf_nullind* lastInd, const sqludf_nullind* fileInd,
                              const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                              AUDF_TAIL) noexcept {
  entry(EntryArgs{20, kBlob, true, handle, handleInd, content, contentInd, file, fileInd, format, formatInd,
                  nullptr, nullptr, last, lastInd, comment, commentInd, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _replaceFromUserBlob(const char* handle, const sqludf_locator* content, const int32_t* last,
                                  const sqludf_lvarchar* file, const sqludf_lvarchar* comment,
                                  const sqludf_lvarchar* attrs, char* result, const sqludf_nullind* handleInd,
                                  const sqludf_nullind* contentInd, const sqludf_nullind* lastInd,
                                  const sqludf_nullind* fileInd, const sqludf_nullind* commentInd,
                                  const sqludf_nullind* attrsInd, sqludf_nullind* resultInd,
                                  AUDF_TAIL) noexcept {
  // A change from a locator with the user's record, a last flag and a comment.
  entry(EntryArgs{22, kUserBlob, true, handle, handleInd, content, contentInd, file, fileInd, nullptr,
                  nullptr, nullptr, nullptr, last, lastInd, comment, commentInd, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _replaceFromLoc(const char* handle, const sqludf_locator* content, const char* format,
                             const sqludf_lvarchar* file, const sqludf_lvarchar* comment, char* result,
                             const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
                             const sqludf_nullind* formatInd, const sqludf_nullind* fileInd,
                             const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                             AUDF_TAIL) noexcept {
  entry(EntryArgs{29, kBlob, true, handle, handleInd, content, contentInd, file, fileInd, format, formatInd,
                  nullptr, nullptr, nullptr, nullptr, comment, commentInd, nullptr, nullptr},
        result, resultInd, AUDF_ARGS);
}

KMX_API void _replaceFromUserLoc(const char* handle, const sqludf_locator* content,
                                 const sqludf_lvarchar* file, const sqludf_lvarchar* comment,
                                 const sqludf_lvarchar* attrs, char* result, const sqludf_nullind* handleInd,
                                 const sqludf_nullind* contentInd, const sqludf_nullind* fileInd,
                                 const sqludf_nullind* commentInd, const sqludf_nullind* attrsInd,
                                 sqludf_nullind* resultInd, AUDF_TAIL) noexcept {
  // The locator replace with the user's record; it has no last argument and passes the kUserBlob
  // kind.
  entry(EntryArgs{30, kUserBlob, true, handle, handleInd, content, contentInd, file, fileInd, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, comment, commentInd, attrs, attrsInd},
        result, resultInd, AUDF_ARGS);
}

}  // extern "C"
