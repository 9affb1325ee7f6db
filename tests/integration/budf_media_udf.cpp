// budf_media_udf.cpp: the test media library libtestkmx.so, which plays the part of a media
// UDF library over the import and replacement cores of kmxbudf, as the image import UDFs do
// with "TAVOSYS", "RQLIMAGE" and "ZEP":
//
//   testkmx_importfile(db, file, storage, comment)   over _bestImportFromFile (storage 1: 'I')
//   testkmx_importblob(db, content, storefile, comment)  over _bestImportFromBLOBLocator
//                                                    (an empty store file: storage 'I')
//   testkmx_replacefile(handle, file, storage, comment)  over _bestContentFromFile
//
// Each connects on its first call (updatable), stages an attribute row (PK, IDENTITY, BID,
// VALIDFLAG) after the core staged the base row, commits per row and releases everything on
// the final call. Built for the tests only, never installed.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "kmxbudf.h"

// Gives each entry point C linkage and default visibility, so the server can find it by the
// unmangled name given in EXTERNAL NAME.
#define UDF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The media state, kept through the media area of the scratchpad.
struct MediaState {
  // Prepared on the first staged row of a statement and reused after that; its parameters are
  // bound to pk and identity below, so those fields must stay put, which the heap-allocated
  // MediaState ensures.
  USEStatementHandle attrInsert = nullptr;
  // Holds 33 identity characters plus a terminator; identityLen tells the driver that all 33 are
  // sent.
  char identity[34] = {0};
  SQLINTEGER identityLen = 33;
  SQLINTEGER pk = 0;
  SQLINTEGER pkLen = 4;
  // Set only when the insert is first prepared; a later call's table argument is not used.
  std::string attrTable;
};

// The scratchpad holds only the pointer's bytes at KMX_SP_MEDIA, so memcpy reads them whatever
// their alignment. A null result means no connection yet, and the entry points use it to decide
// whether to connect.
MediaState* mediaState(SCRATCHPAD* sp) {
  MediaState* m = nullptr;
  std::memcpy(&m, sp->data + KMX_SP_MEDIA, sizeof m);
  return m;
}
void setMediaState(SCRATCHPAD* sp, MediaState* m) { std::memcpy(sp->data + KMX_SP_MEDIA, &m, sizeof m); }

// A size of 6 keeps sqlstate to five characters and a terminator; the message is cut at
// SQLUDF_MSGTEXT_LEN.
void setError(char* sqlstate, char* msgtext, const char* state, const char* text) {
  std::snprintf(sqlstate, 6, "%s", state);
  std::snprintf(msgtext, SQLUDF_MSGTEXT_LEN + 1, "%s", text);
}

// Frees the statement before deleting its state, then rolls back whatever the last call left
// uncommitted before disconnecting. Both scratchpad slots are cleared, so a second call does
// nothing.
void release(SCRATCHPAD* sp) {
  if (MediaState* m = mediaState(sp)) {
    if (m->attrInsert) _bestFreeStmt(m->attrInsert, SQL_DROP);
    delete m;
    setMediaState(sp, nullptr);
  }
  if (USESessionHandle h = _bestScratchConnection(sp)) {
    _bestTransact(h, SQL_ROLLBACK);
    _bestDisconnect(h);
    _bestSetScratchConnection(sp, nullptr);
  }
}

// First call: the updatable connection to database db.
bool connect(SCRATCHPAD* sp, const char* db, char* sqlstate, char* msgtext) {
  USESessionHandle h = nullptr;
  // Fails on a nonzero return or on a null handle.
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(const_cast<char*>(db)), 1, &h) != 0 || !h) {
    setError(sqlstate, msgtext, "38615", "test media library: connect failed");
    return false;
  }
  // Storing the connection before the state lets release find it even if later steps fail.
  _bestSetScratchConnection(sp, h);
  // From here a non-null media state marks the scratchpad as connected.
  setMediaState(sp, new MediaState());
  return true;
}

// Stages the attribute row under the identity the core used and commits the call's rows.
bool stageAttributes(SCRATCHPAD* sp, const unsigned char* identity, long pk, const char* attrTable,
                     char* sqlstate, char* msgtext) {
  // Requires that connect succeeded on an earlier or the current call.
  MediaState& m = *mediaState(sp);
  USESessionHandle h = _bestScratchConnection(sp);
  if (!m.attrInsert) {
    m.attrTable = attrTable;
    // The row carries who staged it, as a media library's does: the statement's mark.
    char mark[KMX_STAGED_SQL_MAX];
    // The mark is put into the SQL text as it is, not bound, so it must already be a valid SQL
    // expression.
    if (_bestStagedSql(KMX_STAGED_MARK, mark, sizeof mark, sqlstate, msgtext) != 0) return false;
    const std::string sql = "INSERT INTO " + m.attrTable +
                            " (PK, IDENTITY, BID, VALIDFLAG, STAGEDBY) VALUES (?, ?, 'ZEP', 'Y', " + mark +
                            ")";
    // Short-circuits at the first failing step. The driver reads the values of both parameters
    // from the state at execute time.
    if (_bestAllocStmt(h, &m.attrInsert) < 0 ||
        _bestPrepare(m.attrInsert, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS) < 0 ||
        _bestSetParam(m.attrInsert, 1, SQL_C_LONG, SQL_INTEGER, 4, 0, &m.pk, &m.pkLen) < 0 ||
        _bestSetParam(m.attrInsert, 2, SQL_C_CHAR, SQL_CHAR, 33, 0, m.identity, &m.identityLen) < 0) {
      setError(sqlstate, msgtext, "38623", "test media library: attribute insert not prepared");
      return false;
    }
  }
  // Exactly 33 bytes are copied, because the callers' identity buffers are 34 zeroed bytes.
  std::memcpy(m.identity, identity, 33);
  m.pk = static_cast<SQLINTEGER>(pk);
  if (_bestExecute(m.attrInsert) < 0) {
    setError(sqlstate, msgtext, "38624", "test media library: attribute insert failed");
    return false;
  }
  // Commits on the scratch connection after every row. A failed execute returns before reaching
  // this, and the rollback in release then discards the uncommitted work.
  _bestTransact(h, SQL_COMMIT);
  return true;
}

}  // namespace

// Sets the result to NULL first, so every early return yields NULL together with any sqlstate
// already set. On the final call the core gets only the scratchpad, call type and info so it can
// end its own work, and then release runs.
UDF_EXPORT void testkmx_importfile(const char* db, const sqludf_lvarchar* file, const int32_t* storage,
                                   const sqludf_lvarchar* comment, char* result, const sqludf_nullind* dbInd,
                                   const sqludf_nullind* fileInd, const sqludf_nullind* storageInd,
                                   const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                                   char* sqlstate, const char*, const char*, char* msgtext, SCRATCHPAD* sp,
                                   const sqludf_call_type* call, const sqludf_dbinfo* dbinfo) {
  *resultInd = -1;
  DATABASE_INFO info;
  _bestBuildDBINFO(dbinfo, &info);
  // The core fills handle, identity, pk and attr, and the zeroed attr is still terminated when the
  // table name is short.
  unsigned char handle[199], identity[34] = {0}, attr[64] = {0};
  long pk = 0;
  if (*call == SQLUDF_FINAL_CALL) {
    _bestImportFromFile(sp, call, &info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, sqlstate, msgtext);
    release(sp);
    return;
  }
  // A NULL database, file or storage gives a NULL result without an error; a NULL comment is
  // passed on as nullptr.
  if (*dbInd < 0 || *fileInd < 0 || *storageInd < 0) return;
  if (!mediaState(sp) && !connect(sp, db, sqlstate, msgtext)) return;
  // Storage 1 gives 'I' and any other value gives 'X'. For example, storage 0 gives 'X'.
  const char kind = *storage == 1 ? 'I' : 'X';
  if (_bestImportFromFile(sp, call, &info, reinterpret_cast<const unsigned char*>("TAVOSYS"),
                          reinterpret_cast<const unsigned char*>("RQLIMAGE"),
                          reinterpret_cast<const unsigned char*>("ZEP"), nullptr, file,
                          *commentInd < 0 ? nullptr : comment, &kind, handle, identity, &pk, attr, sqlstate,
                          msgtext) != 0)
    return;
  // The attribute table name comes back from the core through attr.
  if (!stageAttributes(sp, identity, pk, reinterpret_cast<char*>(attr), sqlstate, msgtext)) return;
  std::memcpy(result, handle, 199);
  *resultInd = 0;
}

// The same flow as testkmx_importfile, except that storage follows from the store file argument.
UDF_EXPORT void testkmx_importblob(const char* db, const sqludf_locator* content,
                                   const sqludf_lvarchar* storefile, const sqludf_lvarchar* comment,
                                   char* result, const sqludf_nullind* dbInd,
                                   const sqludf_nullind* contentInd, const sqludf_nullind* storeInd,
                                   const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                                   char* sqlstate, const char*, const char*, char* msgtext, SCRATCHPAD* sp,
                                   const sqludf_call_type* call, const sqludf_dbinfo* dbinfo) {
  *resultInd = -1;
  DATABASE_INFO info;
  _bestBuildDBINFO(dbinfo, &info);
  unsigned char handle[199], identity[34] = {0}, attr[64] = {0};
  long pk = 0;
  const char kindI = 'I';
  if (*call == SQLUDF_FINAL_CALL) {
    // Unlike the other final calls, this one also passes a storage kind of 'I'.
    _bestImportFromBLOBLocator(sp, call, &info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &kindI, nullptr, nullptr, nullptr, nullptr, sqlstate, msgtext);
    release(sp);
    return;
  }
  // A NULL store file does not stop the call; it selects storage 'I' below.
  if (*dbInd < 0 || *contentInd < 0) return;
  if (!mediaState(sp) && !connect(sp, db, sqlstate, msgtext)) return;
  // For example, '' or NULL gives 'I', and 'kept.bin' gives 'X' with the file passed on.
  const bool external = *storeInd >= 0 && storefile->length > 0;
  const char kind = external ? 'X' : 'I';
  if (_bestImportFromBLOBLocator(sp, call, &info, reinterpret_cast<const unsigned char*>("TAVOSYS"),
                                 reinterpret_cast<const unsigned char*>("RQLIMAGE"),
                                 reinterpret_cast<const unsigned char*>("ZEP"), nullptr, content,
                                 external ? storefile : nullptr, *commentInd < 0 ? nullptr : comment, &kind,
                                 handle, identity, &pk, attr, sqlstate, msgtext) != 0)
    return;
  if (!stageAttributes(sp, identity, pk, reinterpret_cast<char*>(attr), sqlstate, msgtext)) return;
  std::memcpy(result, handle, 199);
  *resultInd = 0;
}

// The database to connect to is read from the incoming handle, not from an argument.
UDF_EXPORT void testkmx_replacefile(const char* handleIn, const sqludf_lvarchar* file, const int32_t* storage,
                                    const sqludf_lvarchar* comment, char* result,
                                    const sqludf_nullind* handleInd, const sqludf_nullind* fileInd,
                                    const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
                                    sqludf_nullind* resultInd, char* sqlstate, const char*, const char*,
                                    char* msgtext, SCRATCHPAD* sp, const sqludf_call_type* call,
                                    const sqludf_dbinfo* dbinfo) {
  *resultInd = -1;
  DATABASE_INFO info;
  _bestBuildDBINFO(dbinfo, &info);
  unsigned char handle[199], identity[34] = {0};
  long pk = 0;
  if (*call == SQLUDF_FINAL_CALL) {
    _bestContentFromFile(sp, call, &info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, sqlstate, msgtext);
    release(sp);
    return;
  }
  if (*handleInd < 0 || *fileInd < 0 || *storageInd < 0) return;
  // Holds 18 characters plus a terminator, zeroed so that a shorter name still ends.
  char db[19] = {0};
  // A handle that does not decode is refused with 38610 before any connection is made.
  if (_bestDecodeHandle(reinterpret_cast<const unsigned char*>(handleIn),
                        reinterpret_cast<unsigned char*>(db), nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr) != 0) {
    setError(sqlstate, msgtext, "38610", "Handle not valid.");
    return;
  }
  if (!mediaState(sp) && !connect(sp, db, sqlstate, msgtext)) return;
  const char kind = *storage == 1 ? 'I' : 'X';
  if (_bestContentFromFile(sp, call, &info, reinterpret_cast<const unsigned char*>(handleIn),
                           reinterpret_cast<const unsigned char*>("ZEP"), file,
                           *commentInd < 0 ? nullptr : comment, &kind, handle, identity, &pk, nullptr,
                           sqlstate, msgtext) != 0)
    return;
  // The attribute table is a fixed name here, because _bestContentFromFile is given no attr buffer
  // to report one.
  if (!stageAttributes(sp, identity, pk, "TAVOSYS.RQLIMAGEATTRIMPORT", sqlstate, msgtext)) return;
  std::memcpy(result, handle, 199);
  *resultInd = 0;
}
