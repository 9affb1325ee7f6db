// iudf_getters.cpp: the image attribute UDFs (width, height, number of colours, format,
// thumbnail and the test functions) and the diagnostic echo. Three entries serve them all, one
// per result type; the specific name under which the database manager calls an entry picks the
// column on the first call. The row is read from the attribute metadata table the handle names,
// over the request server's shared read-only connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "iudf_int.h"
#include "kmxbudf.h"
#include "kmxiudf.h"
#include "kmxmsgs.h"

// Gives each exported entry C linkage and default symbol visibility, so the database manager can
// find it by its plain name even when the library is built with hidden visibility.
#define IUDF_EXPORT extern "C" __attribute__((visibility("default")))

using kmx::iudf::setCatalogue;

namespace kmx::iudf {

// Releases what a statement's first call built: the work record's buffers, the prepared statement,
// then the scratch connection. The connection is committed unless an error was flagged, and rolled
// back if one was. The getter frame calls this on the final call and right after a failed first
// call. The result starts as the drop's code, is replaced by the transaction's code, and that in
// turn by a nonzero disconnect code.
int32_t udfLastCall(SCRATCHPAD* sp) {
  _WorkPad* w = _iWorkPad(sp);
  int32_t rc = 0;
  // Runs first and whether or not a work record exists, so it also follows a first call that
  // failed before allocating one.
  _bestReleaseAccess(sp);
  bool failed = false;
  if (w != nullptr) {
    // Read before the record is deleted, because it chooses between commit and rollback below.
    failed = w->errDetected != 0;
    // std::free ignores null, so buffers that a failed first call never allocated need no check;
    // for a given result kind at most one of charVal and ptr is set.
    std::free(w->misc);
    std::free(w->ptr);
    std::free(w->charVal);
    // The statement is dropped before its connection ends the transaction and disconnects.
    if (w->hstmt != nullptr) rc = _bestFreeStmt(static_cast<USEStatementHandle>(w->hstmt), SQL_DROP);
    delete w;
    // Cleared so that the final call after a failed, already released first call skips this block
    // instead of freeing the record twice.
    _iSetWorkPad(sp, nullptr);
  }
  // Null when the connect failed or an earlier run already released it.
  if (USESessionHandle h = _bestScratchConnection(sp)) {
    // Example: a fetch that found no row sets errDetected through fetchFailed, so here the
    // transaction is rolled back instead of committed.
    rc = _bestTransact(h, failed ? SQL_ROLLBACK : SQL_COMMIT);
    int32_t d = _bestDisconnect(h);
    if (d != 0) rc = d;
    _bestSetScratchConnection(sp, nullptr);
  }
  return rc;
}

// The handle's database, attribute table and identity; false for a handle that is not a valid
// image handle of the statement's database.
bool decodeImageHandle(const char* handle, const sqludf_dbinfo*, std::string* db, std::string* table,
                       char* identity, std::string* baseTable) {
  // Zero-filled so that each field can be read below as a terminated C string.
  unsigned char server[64] = {};
  unsigned char base[64] = {};
  unsigned char attr[64] = {};
  unsigned char extender[16] = {};
  unsigned char ident[40] = {};
  // A null handle, or one the base decoder rejects, yields false without touching the outputs; the
  // database information argument takes no part.
  if (handle == nullptr || _bestDecodeHandle(reinterpret_cast<const unsigned char*>(handle), server, base,
                                             attr, nullptr, nullptr, nullptr, extender, ident) != 0)
    return false;
  // Only a handle whose extender field reads RQLIMAGE is accepted.
  if (std::strcmp(reinterpret_cast<char*>(extender), "RQLIMAGE") != 0) return false;
  // Only a handle of the statement's own database is read (the base library's check).
  if (!currentDatabase(reinterpret_cast<char*>(server))) return false;
  *db = reinterpret_cast<char*>(server);
  *table = reinterpret_cast<char*>(attr);
  // The base table is stored only when the caller passes somewhere to put it.
  if (baseTable != nullptr) *baseTable = reinterpret_cast<char*>(base);
  // Copies 33 bytes and terminates them, so identity must hold at least 34 characters; both
  // callers pass 34-byte buffers.
  std::memcpy(identity, ident, 33);
  identity[33] = '\0';
  return true;
}

}  // namespace kmx::iudf

using kmx::iudf::decodeImageHandle;
using kmx::iudf::fetchFailed;
using kmx::iudf::udfLastCall;

namespace {

// The entry's result type; it picks the bind type of the fetched column and how the entry copies
// the value out.
enum class Kind { Long, Char, LongVar };

// The identity record bound as the query's parameter.
struct QMISC {
  // The parameter buffer: 33 identity characters and a terminator, rewritten by udfNextCall for
  // every row.
  char identity[34];
  // Length indicator of the bound parameter: 33 after the first call, then the identity's strlen
  // for each row.
  int32_t identityLen;
  int32_t partition;
  int32_t partitionLen;
  // Filled once by snprintf, so a longer catalogue name is cut to 27 characters; every later row
  // must map to the same text.
  char table[28];  // the attribute metadata table the query reads (the catalogue's)
};

// One row of the lookup: the specific function name, the column it reads and the result type it
// needs.
struct Column {
  const char* specific;
  const char* column;
  Kind kind;
};

// A first call must match both the specific name and the kind. A name reached through the wrong
// entry, such as a format column through the integer entry, is refused with 38677.
const Column kColumns[] = {
    {"RQLIMAGEWIDTH", "width", Kind::Long},
    {"RQLIMAGEHEIGHT", "height", Kind::Long},
    {"RQLIMAGENUMCOLORS", "bpp", Kind::Long},
    {"RQLIMAGEFORMAT", "format", Kind::Char},
    {"RQLIMAGETHUMBNAIL", "thumbnail", Kind::LongVar},
    {"RQLIMAGETLONG", "empno", Kind::Long},
    {"RQLIMAGETCHAR", "phone", Kind::Char},
    {"RQLIMAGETLONGVAR", "remarks", Kind::LongVar},
};

// Largest LONG VARCHAR value returned. The bind buffer is one byte larger and zeroed, so its last
// byte stays zero.
constexpr int32_t kLongVarMax = 32700;

// Flags the statement as failed, so udfLastCall rolls back, and returns the negated state; fail(w,
// 38610) gives -38610.
int32_t fail(_WorkPad* w, int32_t state) {
  if (w != nullptr) w->errDetected = 1;
  return -state;
}

// Builds the statement's state on its first call: the work record, the column choice, the decoded
// handle, the connection, the access check, the prepared query and its bindings. Each piece goes
// into the work record or the scratchpad as soon as it exists, so after any nonzero return the
// frame's udfLastCall frees exactly what was made. The caller tests only for nonzero.
int32_t udfFirstCall(Kind kind, const char* handle, char* sqlstate, const char* specname, char* msgtext,
                     SCRATCHPAD* sp, const sqludf_dbinfo* dbinfo) {
  auto* w = new (std::nothrow) _WorkPad();
  if (w == nullptr) {
    // Nothing has been stored yet, so the release that follows finds no record to free.
    setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  _iSetWorkPad(sp, w);
  const Column* col = nullptr;
  // The loop does not stop at a match; a null specname matches nothing and ends in the refusal
  // below.
  for (const Column& c : kColumns)
    if (specname != nullptr && std::strcmp(c.specific, specname) == 0 && c.kind == kind) col = &c;
  if (col == nullptr) {
    setCatalogue(sqlstate, msgtext, "38677", 129, KMX0129E_msg, specname != nullptr ? specname : "");
    w->errDetected = 1;
    return -11999;
  }
  std::string db;
  std::string table;
  char identity[34];
  // A refused handle fails here with 38610, before any connection is opened.
  if (!decodeImageHandle(handle, dbinfo, &db, &table, identity)) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    return fail(w, 38610);
  }
  // Zeroed, so the identity stays terminated and the table stays empty until set.
  auto* misc = static_cast<QMISC*>(std::calloc(1, sizeof(QMISC)));
  if (misc == nullptr) {
    setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
    return fail(w, 38601);
  }
  // Stored at once so that udfLastCall frees it even if a later step fails.
  w->misc = misc;
  misc->identityLen = 33;
  misc->partitionLen = 4;
  USESessionHandle h = nullptr;
  // Connects to the database the handle names; &db[0] hands the driver a writable buffer.
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(&db[0]), 0, &h) < 0 || h == nullptr) {
    kmx::mediaudf::setNoServer(sqlstate, msgtext, db.c_str());
    return fail(w, 38615);
  }
  // Kept in the scratchpad, where udfNextCall's access check and udfLastCall find it.
  _bestSetScratchConnection(sp, h);
  // The table the query reads is the catalogue's, and the caller must be allowed to read it.
  MEDIA_TABLES tables;
  const int16_t access = _bestCheckAccess(sp, h, reinterpret_cast<const unsigned char*>(handle),
                                          KMX_ACCESS_READ, &tables, sqlstate, msgtext);
  // A missing privilege becomes 38704 and any other refusal 38610; the check was handed sqlstate
  // and the message for its own report.
  if (access != 0) return fail(w, access == KMX_RC_NO_PRIVILEGE ? 38704 : 38610);
  // The query reads the catalogue's table, not the table decoded from the handle.
  std::snprintf(misc->table, sizeof misc->table, "%s", tables.attrTable);
  // For RQLIMAGEWIDTH and a table T this gives "select width from T WHERE identity = ? FOR FETCH
  // ONLY". It is prepared once and executed for each row.
  std::string sql =
      std::string("select ") + col->column + " from " + misc->table + " WHERE identity = ? FOR FETCH ONLY";
  USEStatementHandle st = nullptr;
  if (_bestAllocStmt(h, &st) < 0 || st == nullptr) {
    setCatalogue(sqlstate, msgtext, "38617", 71, KMX0071E_msg, db.c_str());
    return fail(w, 38617);
  }
  // Stored before the prepare, so udfLastCall drops it even if preparing fails.
  w->hstmt = st;
  if (_bestPrepare(st, reinterpret_cast<SQLCHAR*>(&sql[0]), SQL_NTS) < 0) {
    setCatalogue(sqlstate, msgtext, "38623", 131, KMX0131E_msg);
    // Appends the driver's detail to the message and flags the error.
    _iudfGetError(sp, msgtext);
    return fail(w, 38623);
  }
  // Bound by address, so writing a new identity into misc before each execute needs no rebind.
  if (_bestSetParam(st, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, misc->identity, &misc->identityLen) < 0) {
    kmx::iudf::setError(sqlstate, msgtext, "38622", "");
    _iudfGetError(sp, msgtext);
    return fail(w, 38622);
  }
  int32_t rc = 0;
  // Binds the single result column into the work record; every fetch writes its length, or
  // SQL_NULL_DATA, to outLen.
  if (kind == Kind::Long) {
    rc = _bestBindCol(st, 1, SQL_C_LONG, &w->longVal, 4, &w->outLen);
  } else if (kind == Kind::Char) {
    // Holds 18 characters plus a terminator.
    w->charVal = static_cast<char*>(std::calloc(1, 19));
    if (w->charVal == nullptr) {
      setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
      return fail(w, 38601);
    }
    rc = _bestBindCol(st, 1, SQL_C_CHAR, w->charVal, 19, &w->outLen);
  } else {
    w->ptr = std::calloc(1, kLongVarMax + 1);
    if (w->ptr == nullptr) {
      setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
      return fail(w, 38601);
    }
    // The bound length leaves the one extra allocated byte untouched.
    rc = _bestBindCol(st, 1, SQL_C_BINARY, w->ptr, kLongVarMax, &w->outLen);
  }
  if (rc < 0) {
    setCatalogue(sqlstate, msgtext, "38619", 132, KMX0132E_msg);
    _iudfGetError(sp, msgtext);
    return fail(w, 38619);
  }
  return 0;
}

// Answers one row with the statement the first call prepared. It decodes the row's handle into the
// bound identity, checks access again, executes, fetches the single row and closes the cursor. It
// relies on the work record and misc built by a successful first call.
int32_t udfNextCall(const char* handle, char* sqlstate, char* msgtext, SCRATCHPAD* sp,
                    const sqludf_dbinfo* dbinfo) {
  _WorkPad* w = _iWorkPad(sp);
  auto* misc = static_cast<QMISC*>(w->misc);
  std::string db;
  std::string table;
  // Decodes straight into the bound parameter buffer.
  if (!decodeImageHandle(handle, dbinfo, &db, &table, misc->identity)) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    w->errDetected = 1;
    return -38610;
  }
  // Every row's object: the table the query reads, and the caller's right on its column (the
  // verdicts are kept for the statement).
  MEDIA_TABLES tables;
  const int16_t access =
      _bestCheckAccess(sp, _bestScratchConnection(sp), reinterpret_cast<const unsigned char*>(handle),
                       KMX_ACCESS_READ, &tables, sqlstate, msgtext);
  // A handle that maps to another attribute table than the one prepared against is refused,
  // because the query can read only that table.
  if (access != 0 || std::strcmp(tables.attrTable, misc->table) != 0) {
    if (access == 0) setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    w->errDetected = 1;
    return access == KMX_RC_NO_PRIVILEGE ? -38704 : -38610;
  }
  // The identity is at most 33 characters, within the bound length.
  misc->identityLen = static_cast<int32_t>(std::strlen(misc->identity));
  auto* st = static_cast<USEStatementHandle>(w->hstmt);
  // From here on, failures return the driver's code rather than a state number; _iudfGetError
  // flags the error.
  int32_t rc = _bestExecute(st);
  if (rc < 0) {
    setCatalogue(sqlstate, msgtext, "38624", 133, KMX0133E_msg);
    _iudfGetError(sp, msgtext);
    return rc;
  }
  // Any nonzero result, including no row for the identity, goes to fetchFailed; the cursor is
  // still closed so that the next row can execute.
  rc = _bestFetch(st);
  if (rc != 0) {
    fetchFailed(sp, rc, sqlstate, msgtext);
    _bestFreeStmt(st, SQL_CLOSE);
    return rc;
  }
  // Closing the cursor is needed before the next row executes the same statement.
  rc = _bestFreeStmt(st, SQL_CLOSE);
  if (rc < 0) {
    setCatalogue(sqlstate, msgtext, "38618", 138, KMX0138E_msg);
    _iudfGetError(sp, msgtext);
    return rc;
  }
  return 0;
}

// The common frame of the three getters; true when the bound column holds a value.
bool getter(Kind kind, const char* handle, const sqludf_nullind* handleInd, sqludf_nullind* resultInd,
            char* sqlstate, const char* specname, char* msgtext, SCRATCHPAD* sp, const sqludf_call_type* call,
            const sqludf_dbinfo* dbinfo) {
  *resultInd = -1;
  // The final call only releases; the result stays null.
  if (*call == SQLUDF_FINAL_CALL) {
    udfLastCall(sp);
    return false;
  }
  // A null handle yields a null result without any query.
  if (*handleInd < 0) return false;
  // The first call builds the statement and then falls through to answer its own row.
  if (*call == SQLUDF_FIRST_CALL &&
      udfFirstCall(kind, handle, sqlstate, specname, msgtext, sp, dbinfo) != 0) {
    // A failed first call releases everything at once, so nothing waits for the final call.
    udfLastCall(sp);
    return false;
  }
  if (udfNextCall(handle, sqlstate, msgtext, sp, dbinfo) != 0) {
    // On later rows the work record is kept for the rows that follow and released on the final
    // call.
    if (*call == SQLUDF_FIRST_CALL) udfLastCall(sp);
    return false;
  }
  // False when the fetched column was null, which leaves the result null.
  return _iWorkPad(sp)->outLen != SQL_NULL_DATA;
}

}  // namespace

// The trace scope records the handle, or null when its indicator is negative, together with that
// indicator before any work.
IUDF_EXPORT void _dbiLong(const char* handle, int32_t* result, const sqludf_nullind* handleInd,
                          sqludf_nullind* resultInd, char* sqlstate, const char* fname, const char* specname,
                          char* msgtext, SCRATCHPAD* sp, const sqludf_call_type* call,
                          const sqludf_dbinfo* dbinfo) {
  const kmx::iudf::TraceScope trace(sp, 10, {kmx::iudf::traceText(*handleInd < 0 ? nullptr : handle)}, fname,
                                    specname, {*handleInd}, call, sqlstate, msgtext);
  if (!getter(Kind::Long, handle, handleInd, resultInd, sqlstate, specname, msgtext, sp, call, dbinfo))
    return;
  *result = _iWorkPad(sp)->longVal;
  *resultInd = 0;
}

IUDF_EXPORT void _dbiChar(const char* handle, char* result, const sqludf_nullind* handleInd,
                          sqludf_nullind* resultInd, char* sqlstate, const char* fname, const char* specname,
                          char* msgtext, SCRATCHPAD* sp, const sqludf_call_type* call,
                          const sqludf_dbinfo* dbinfo) {
  const kmx::iudf::TraceScope trace(sp, 11, {kmx::iudf::traceText(*handleInd < 0 ? nullptr : handle)}, fname,
                                    specname, {*handleInd}, call, sqlstate, msgtext);
  if (!getter(Kind::Char, handle, handleInd, resultInd, sqlstate, specname, msgtext, sp, call, dbinfo))
    return;
  const char* v = _iWorkPad(sp)->charVal;
  // Copies at most 18 characters, the bound buffer's capacity, and terminates them.
  size_t n = strnlen(v, 18);
  std::memcpy(result, v, n);
  result[n] = '\0';
  *resultInd = 0;
}

IUDF_EXPORT void _dbiLongVarchar(const char* handle, sqludf_lvarchar* result, const sqludf_nullind* handleInd,
                                 sqludf_nullind* resultInd, char* sqlstate, const char* fname,
                                 const char* specname, char* msgtext, SCRATCHPAD* sp,
                                 const sqludf_call_type* call, const sqludf_dbinfo* dbinfo) {
  const kmx::iudf::TraceScope trace(sp, 12, {kmx::iudf::traceText(*handleInd < 0 ? nullptr : handle)}, fname,
                                    specname, {*handleInd}, call, sqlstate, msgtext);
  if (!getter(Kind::LongVar, handle, handleInd, resultInd, sqlstate, specname, msgtext, sp, call, dbinfo))
    return;
  _WorkPad* w = _iWorkPad(sp);
  // Clamps the fetched length to the range 0 to kLongVarMax; a value reported as 40000 long
  // returns its first 32700 bytes.
  int32_t n = w->outLen < 0 ? 0 : (w->outLen > kLongVarMax ? kLongVarMax : w->outLen);
  std::memcpy(result->data, w->ptr, static_cast<size_t>(n));
  result->length = static_cast<uint16_t>(n);
  *resultInd = 0;
}

// Echoes its argument cut to 70 characters. It keeps no scratchpad state, so the final call and a
// null argument both leave a null result.
IUDF_EXPORT void _dbiDebug(const char* arg, char* result, const sqludf_nullind* argInd,
                           sqludf_nullind* resultInd, char* sqlstate, const char* fname, const char* specname,
                           char* msgtext, SCRATCHPAD* sp, const sqludf_call_type* call) {
  const kmx::iudf::TraceScope trace(sp, 9, {kmx::iudf::traceText(*argInd < 0 ? nullptr : arg)}, fname,
                                    specname, {*argInd}, call, sqlstate, msgtext);
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL || *argInd < 0) return;
  size_t n = strnlen(arg, 70);
  std::memcpy(result, arg, n);
  result[n] = '\0';
  *resultInd = 0;
}
