// iudf_export.cpp: the image UDFs that change or deliver an image as a whole: a new thumbnail
// (from bytes or from an import file), staged in TAVOSYS.RQLIMAGEATTRIMPORT under a new
// thumbnail handle for the column triggers to apply; the append of a further segment; and the
// export of an image, converted to a requested format, into an export file or into a new
// large object.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "iudf_int.h"
#include "kmxbudf.h"
#include "kmxiudf.h"
#include "kmxmsgs.h"
#include "userfile.h"

// Defines the exported image UDFs: two that stage a new thumbnail, one that appends a segment, and
// four that export an image to a file or a BLOB locator. The entry points check null indicators,
// trace their arguments and then call shared helpers that use one work record per statement on the
// scratchpad. setUp must run before fetchOne, because it builds that record's fetch buffer and
// statement handle on the scratch connection. exportTo reads the stored format and file name,
// copies database-held content into a temporary file and converts it into the target. The buffer
// export then streams that file into a locator.
#define IUDF_EXPORT extern "C" __attribute__((visibility("default")))

using kmx::iudf::decodeImageHandle;
using kmx::iudf::fetchFailed;
using kmx::iudf::setCatalogue;
using kmx::iudf::setError;
using kmx::iudf::udfLastCall;

namespace {

// Size of the work record's fetch buffer, which is allocated one byte larger. It is also the bind
// length for a staged thumbnail, so at most this many thumbnail bytes are sent.
constexpr int32_t kFetchBuffer = 32700;
// A resolved export path longer than this is refused, because the result could not hold it.
constexpr size_t kExportResult = 254;  // VARCHAR(254)
// Size of each chunk read from the temporary file and appended to the result locator.
constexpr size_t kPiece = 65536;
// The staging table of the image extender's attribute rows.
constexpr char kAttrStaging[] = "TAVOSYS.RQLIMAGEATTRIMPORT";

// Points into the string's own storage, so the string must outlive the call that uses the pointer.
SQLCHAR* sqlText(std::string& s) { return reinterpret_cast<SQLCHAR*>(&s[0]); }

// The work record of the current statement, made with an updatable (1) or read-only (0)
// connection to db on its first use. 0, or the failure's negative state with SQLSTATE set.
int32_t setUp(SCRATCHPAD* sp, const std::string& db, int option, char* sqlstate, char* msgtext) {
  // Returns 0 at once when a statement handle already exists, so only the first call of a
  // statement connects and allocates.
  _WorkPad* w = _iWorkPad(sp);
  if (w != nullptr && w->hstmt != nullptr) return 0;
  if (w == nullptr) {
    // Uses nothrow new so that running out of memory becomes SQLSTATE 38601 instead of an
    // exception.
    w = new (std::nothrow) _WorkPad();
    if (w == nullptr) {
      setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
      return -38601;
    }
    _iSetWorkPad(sp, w);
  }
  // The extra byte keeps a completely filled buffer NUL-terminated.
  if (w->ptr == nullptr) w->ptr = std::calloc(1, kFetchBuffer + 1);
  if (w->ptr == nullptr) {
    w->errDetected = 1;
    setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  // An existing scratch connection is reused, so only the first opener's option and database take
  // effect.
  USESessionHandle h = _bestScratchConnection(sp);
  if (h == nullptr) {
    std::string name = db;
    // Copies the name because the connect call takes a writable pointer.
    if (_bestConnect(reinterpret_cast<SQLCHAR*>(&name[0]), option, &h) < 0 || h == nullptr) {
      w->errDetected = 1;
      kmx::mediaudf::setNoServer(sqlstate, msgtext, db.c_str());
      return -38615;
    }
    _bestSetScratchConnection(sp, h);
  }
  USEStatementHandle st = nullptr;
  if (_bestAllocStmt(h, &st) < 0 || st == nullptr) {
    w->errDetected = 1;
    setCatalogue(sqlstate, msgtext, "38617", 71, KMX0071E_msg, db.c_str());
    return -38617;
  }
  w->hstmt = st;
  return 0;
}

// ---- thumbnails ---------------------------------------------------------------------------

// Stages bytes (null or empty: a NULL thumbnail) under a new thumbnail handle of handle and
// commits; the new handle goes into result.
void updateThumbnail(const char* handle, const char* bytes, int32_t length, char* result,
                     sqludf_nullind* resultInd, char* sqlstate, char* msgtext, SCRATCHPAD* sp,
                     const sqludf_call_type* call, const sqludf_dbinfo* dbinfo) {
  *resultInd = -1;
  // The result is already NULL, and the final call only releases the statement's resources.
  if (*call == SQLUDF_FINAL_CALL) {
    udfLastCall(sp);
    return;
  }
  std::string db;
  std::string table;
  char identity[34];
  // Marks the error, rolls back the scratch connection and releases resources on any call, not
  // just the first.
  auto failed = [&]() {
    if (_WorkPad* w = _iWorkPad(sp)) w->errDetected = 1;
    if (USESessionHandle h = _bestScratchConnection(sp)) _bestTransact(h, SQL_ROLLBACK);
    udfLastCall(sp);
  };
  // The decoded database names the connection; the table and identity are not used further here.
  if (!decodeImageHandle(handle, dbinfo, &db, &table, identity)) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    failed();
    return;
  }
  // Opens an updatable connection (option 1) and requires update access before staging anything.
  if (setUp(sp, db, 1, sqlstate, msgtext) != 0 ||
      _bestCheckAccess(sp, _bestScratchConnection(sp), reinterpret_cast<const unsigned char*>(handle),
                       KMX_ACCESS_UPDATE, nullptr, sqlstate, msgtext) != 0) {
    failed();
    return;
  }
  _WorkPad* w = _iWorkPad(sp);
  auto* st = static_cast<USEStatementHandle>(w->hstmt);
  unsigned char newHandle[251] = {};
  unsigned char newIdentity[40] = {};
  if (_bestBuildHandleForThumbnail(reinterpret_cast<const unsigned char*>(handle), newHandle, newIdentity) !=
      0) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    failed();
    return;
  }
  // Takes at most 33 characters of the new identity, stopping at its first NUL.
  const std::string ident(reinterpret_cast<char*>(newIdentity),
                          strnlen(reinterpret_cast<char*>(newIdentity), 33));
  // A thumbnail left under the change identity goes first: one this session staged in its unit of
  // work, or an orphan; never another statement's change still under way. The new one carries
  // the statement's mark.
  char clearable[KMX_STAGED_SQL_MAX], mark[KMX_STAGED_SQL_MAX];
  // Both SQL fragments must be available before the DELETE is built, or nothing is touched.
  if (_bestStagedSql(KMX_STAGED_CLEARABLE, clearable, sizeof clearable, sqlstate, msgtext) != 0 ||
      _bestStagedSql(KMX_STAGED_MARK, mark, sizeof mark, sqlstate, msgtext) != 0) {
    failed();
    return;
  }
  std::string del =
      "DELETE FROM " + std::string(kAttrStaging) + " WHERE IDENTITY='" + ident + "' AND " + clearable;
  // The DELETE's result is ignored: finding nothing to remove is the usual case.
  _bestExecDirect(st, sqlText(del), SQL_NTS);
  _bestFreeStmt(st, SQL_CLOSE);
  // A null or non-positive length inserts a NULL literal, so no parameter is bound.
  const bool none = bytes == nullptr || length <= 0;
  std::string ins = "INSERT INTO " + std::string(kAttrStaging) +
                    " (PK, VALIDFLAG, BID, IDENTITY, THUMBNAIL, STAGEDBY) VALUES(0, 'Y', "
                    "'ZEP','" +
                    ident + "'," + (none ? "NULL" : "?") + ", " + mark + ")";
  if (none) {
    // The NULL case runs the INSERT directly; failure is reported as 38625.
    if (_bestExecDirect(st, sqlText(ins), SQL_NTS) < 0) {
      setCatalogue(sqlstate, msgtext, "38625", 133, KMX0133E_msg);
      _iudfGetError(sp, msgtext);
      failed();
      return;
    }
  } else {
    // Caps the bound length, so 40000 bytes are sent as the first 32700.
    SQLINTEGER len = length > kFetchBuffer ? kFetchBuffer : length;
    if (_bestPrepare(st, sqlText(ins), SQL_NTS) < 0) {
      setCatalogue(sqlstate, msgtext, "38623", 131, KMX0131E_msg);
      _iudfGetError(sp, msgtext);
      failed();
      return;
    }
    // Binds len by address, so it stays in scope until the execute below.
    if (_bestSetParam(st, 1, SQL_C_BINARY, SQL_LONGVARBINARY, kFetchBuffer, 0, const_cast<char*>(bytes),
                      &len) < 0) {
      setCatalogue(sqlstate, msgtext, "38622", 132, KMX0132E_msg);
      _iudfGetError(sp, msgtext);
      failed();
      return;
    }
    const int32_t rc = _bestExecute(st);
    // The failure's record is read before the reset clears it.
    if (rc < 0) {
      setCatalogue(sqlstate, msgtext, "38624", 133, KMX0133E_msg);
      _iudfGetError(sp, msgtext);
    }
    // Parameters are reset on success and failure alike, keeping the statement reusable.
    _bestFreeStmt(st, SQL_RESET_PARAMS);
    if (rc < 0) {
      failed();
      return;
    }
  }
  // Commits the staged row before recording it; a failed record still takes the failure path.
  _bestTransact(_bestScratchConnection(sp), SQL_COMMIT);
  if (_bestNoteStaged(kAttrStaging, newIdentity, sqlstate, msgtext) != 0) {
    failed();
    return;
  }
  // Copies a fixed 199 bytes from the zero-filled handle buffer into the result.
  std::memcpy(result, newHandle, 199);
  *resultInd = 0;
}

// ---- export -------------------------------------------------------------------------------

// The first column of the single row of sql, fetched into the work record's buffer: 0 with
// *value set (*isNull for a NULL), or the failure's state with SQLSTATE and message set.
int32_t fetchOne(SCRATCHPAD* sp, std::string sql, std::string* value, bool* isNull, char* sqlstate,
                 char* msgtext) {
  // Requires a successful setUp: it uses the work record's statement and buffer.
  _WorkPad* w = _iWorkPad(sp);
  auto* st = static_cast<USEStatementHandle>(w->hstmt);
  char* buf = static_cast<char*>(w->ptr);
  // Clearing the buffer makes the string below end at the fetched data.
  std::memset(buf, 0, kFetchBuffer + 1);
  if (_bestExecDirect(st, sqlText(sql), SQL_NTS) < 0) {
    setCatalogue(sqlstate, msgtext, "38625", 133, KMX0133E_msg);
    _iudfGetError(sp, msgtext);
    return -38625;
  }
  SQLINTEGER len = 0;
  // A failed bind closes the cursor that the execute opened.
  if (_bestBindCol(st, 1, SQL_C_CHAR, buf, kFetchBuffer, &len) < 0) {
    setCatalogue(sqlstate, msgtext, "38619", 132, KMX0132E_msg);
    _iudfGetError(sp, msgtext);
    _bestFreeStmt(st, SQL_CLOSE);
    return -38619;
  }
  // A missing row is as much a failure as a failed fetch: the buffer would hold nothing.
  if (const int32_t rc = _bestFetch(st); rc != 0) {
    fetchFailed(sp, rc, sqlstate, msgtext);
    _bestFreeStmt(st, SQL_CLOSE);
    _bestFreeStmt(st, SQL_UNBIND);
    return -38626;
  }
  // Unbinds before closing; only a failed close is reported.
  _bestFreeStmt(st, SQL_UNBIND);
  if (_bestFreeStmt(st, SQL_CLOSE) < 0) {
    setCatalogue(sqlstate, msgtext, "38618", 138, KMX0138E_msg);
    _iudfGetError(sp, msgtext);
    return -38618;
  }
  *isNull = len == SQL_NULL_DATA;
  *value = *isNull ? std::string() : std::string(buf);
  return 0;
}

// The path of a stored file name: an import file, else a full path this system wrote into a
// store directory of RQLIMAGE. Empty when neither holds it.
std::string storedSource(const std::string& stored, char* sqlstate, char* msgtext) {
  char real[2001];
  char state[6] = {};
  char text[SQLUDF_MSGTEXT_LEN + 1] = {};
  // Tries import-file resolution first, with local state and text so that a miss leaves the
  // caller's SQLSTATE alone.
  if (_iResolveFilename(1, stored.c_str(), real, state, text) == 0) return real;
  // Searches the store directories in order; the first match wins.
  for (const char* env : {"RQLIMAGESTORE", "RQLMMSTORE"}) {
    unsigned char* found = nullptr;
    if (_bestSearchPath(reinterpret_cast<const unsigned char*>(env),
                        reinterpret_cast<const unsigned char*>(stored.c_str()), &found) == 0) {
      std::string out(reinterpret_cast<char*>(found));
      std::free(found);  // malloc()ed by the search
      return out;
    }
  }
  // When no search finds the file, the caller gets the import resolution's state and text.
  setError(sqlstate, msgtext, state, text);
  return std::string();
}

// Writes the image of handle, converted to format (empty: the stored one) with options, to
// target (already resolved). 0, 1 for the warning that target exists, or negative with
// SQLSTATE and message set.
int32_t exportTo(const char* handle, const std::string& target, bool overwrite, const std::string& format,
                 const std::string& options, char* sqlstate, char* msgtext, SCRATCHPAD* sp,
                 const sqludf_dbinfo* dbinfo) {
  struct stat sb;
  // An existing target without overwrite gives warning 01H01 and return 1, before anything is read
  // or written.
  if (::stat(target.c_str(), &sb) == 0 && !overwrite) {
    setCatalogue(sqlstate, msgtext, "01H01", 211, KMX0211W_msg, nullptr, true);
    return 1;
  }
  std::string db;
  std::string attrTable;
  std::string baseTable;
  char identity[34];
  // Also decodes the base table, which holds the file name and content.
  if (!decodeImageHandle(handle, dbinfo, &db, &attrTable, identity, &baseTable)) {
    setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
    if (_WorkPad* w = _iWorkPad(sp)) w->errDetected = 1;
    return -38610;
  }
  // Export needs only a read-only connection (option 0).
  int32_t rc = setUp(sp, db, 0, sqlstate, msgtext);
  if (rc != 0) return rc;
  // The tables are the catalogue's, and the caller must be allowed to read the object.
  MEDIA_TABLES tables;
  // Fills tables with the catalogue's names. A missing privilege maps to -38704, and any other
  // refusal to -38610.
  const int16_t access =
      _bestCheckAccess(sp, _bestScratchConnection(sp), reinterpret_cast<const unsigned char*>(handle),
                       KMX_ACCESS_READ, &tables, sqlstate, msgtext);
  if (access != 0) {
    if (_WorkPad* w = _iWorkPad(sp)) w->errDetected = 1;
    return access == KMX_RC_NO_PRIVILEGE ? -38704 : -38610;
  }
  // The catalogue's table names replace the decoded ones for every query below.
  attrTable = tables.attrTable;
  baseTable = tables.baseTable;
  // The decoder lets only identifier characters, blanks and hexadecimal digits through.
  const std::string where = std::string(" WHERE identity = '") + identity + "' FOR FETCH ONLY";
  std::string stored;
  bool isNull = false;
  // The stored format is cut to 8 characters and its trailing blanks dropped, so "JPEG    "
  // becomes "JPEG".
  rc = fetchOne(sp, "SELECT format FROM " + attrTable + where, &stored, &isNull, sqlstate, msgtext);
  if (rc != 0) return rc;
  stored = stored.substr(0, 8);
  while (!stored.empty() && stored.back() == ' ') stored.pop_back();
  // An unknown or undetermined stored format cannot be converted, so nothing is exported.
  if (stored.empty() || stored == "NOTSURE") {
    setCatalogue(sqlstate, msgtext, "38670", 103, KMX0103E_msg);
    return -1;
  }
  // A requested format wins and is cut to 8 characters; otherwise the format is kept.
  const std::string to = format.empty() ? stored : format.substr(0, 8);
  std::string fileName;
  // A NULL or empty file name means the image content is held in the database.
  rc = fetchOne(sp, "SELECT filename FROM " + baseTable + where, &fileName, &isNull, sqlstate, msgtext);
  if (rc != 0) return rc;
  std::string source;
  const bool inside = isNull || fileName.empty();
  // Database-held content is first written to a temporary file resolved with mode 4.
  if (inside) {
    char temp[2001];
    rc = _iResolveFilename(4, "", temp, sqlstate, msgtext);
    if (rc != 0) return rc;
    source = temp;
  } else {
    // An empty path means storedSource has already set the error.
    source = storedSource(fileName, sqlstate, msgtext);
    if (source.empty()) return -1;
  }
  // Refuses to convert a file onto itself unless overwrite is set.
  if (source == target && !overwrite) {
    setCatalogue(sqlstate, msgtext, "38697", 207, KMX0207E_msg);
    return -10125;
  }
  if (inside) {
    _WorkPad* w = _iWorkPad(sp);
    auto* st = static_cast<USEStatementHandle>(w->hstmt);
    std::string sql = "SELECT content FROM " + baseTable + where;
    if (_bestExecDirect(st, sqlText(sql), SQL_NTS) < 0) {
      setCatalogue(sqlstate, msgtext, "38625", 133, KMX0133E_msg);
      _iudfGetError(sp, msgtext);
      return -38625;
    }
    char name[255];
    // The file-binding name is copied into 255 bytes, so longer paths are truncated.
    std::snprintf(name, sizeof name, "%s", source.c_str());
    SQLSMALLINT nameLen = static_cast<SQLSMALLINT>(std::strlen(name));
    // Binds the content column to the temporary file with overwrite, so the fetch writes the file.
    SQLUINTEGER option = SQL_FILE_OVERWRITE;
    SQLINTEGER contentLen = 0;
    SQLINTEGER indicator = 0;
    rc = _bestBindFileToCol(st, 1, reinterpret_cast<SQLCHAR*>(name), &nameLen, &option, 254, &contentLen,
                            &indicator);
    if (rc < 0) {
      setCatalogue(sqlstate, msgtext, "38620", 132, KMX0132E_msg);
      _iudfGetError(sp, msgtext);
      _bestFreeStmt(st, SQL_CLOSE);
      return -38620;
    }
    // Unbinds whether or not the fetch succeeded; failures then delete the partly written file.
    rc = _bestFetch(st);
    _bestFreeStmt(st, SQL_UNBIND);
    if (rc != 0) {
      fetchFailed(sp, rc, sqlstate, msgtext);
      _bestFreeStmt(st, SQL_CLOSE);
      std::remove(source.c_str());
      return -38626;
    }
    if (_bestFreeStmt(st, SQL_CLOSE) < 0) {
      setCatalogue(sqlstate, msgtext, "38618", 138, KMX0138E_msg);
      _iudfGetError(sp, msgtext);
      std::remove(source.c_str());
      return -38618;
    }
    // A missing or empty temporary file counts as failure and is deleted.
    if (::stat(source.c_str(), &sb) != 0 || sb.st_size == 0) {
      std::remove(source.c_str());
      setCatalogue(sqlstate, msgtext, "38650", 79, KMX0079E_msg);
      return -1;
    }
  }
  // Nine bytes hold a format of up to 8 characters plus its terminator.
  char from[9];
  char into[9];
  std::snprintf(from, sizeof from, "%s", stored.c_str());
  std::snprintf(into, sizeof into, "%s", to.c_str());
  // Converts from the stored format to the chosen one, writing the target file.
  rc =
      _iConvertExportFile(source.c_str(), from, target.c_str(), into, options.c_str(), sqlstate, msgtext, sp);
  // The temporary file is always deleted after conversion; a stored outside file never is.
  if (inside) std::remove(source.c_str());
  if (rc != 0) {
    if (_WorkPad* w = _iWorkPad(sp)) w->errDetected = 1;
    return rc;
  }
  return 0;
}

// A trace piece of an argument: nothing for a null one.
kmx::iudf::TracePiece text(const char* v, const sqludf_nullind* ind) {
  // Null indicators give an empty trace piece, so the value is never read.
  return (ind == nullptr || *ind < 0) ? kmx::iudf::TracePiece{nullptr, 0} : kmx::iudf::traceText(v);
}
// The same rule for a LONG VARCHAR argument.
kmx::iudf::TracePiece text(const sqludf_lvarchar* v, const sqludf_nullind* ind) {
  return (ind == nullptr || *ind < 0) ? kmx::iudf::TracePiece{nullptr, 0} : kmx::iudf::traceText(v);
}

// Up to n characters of a VARCHAR argument (empty when null).
std::string cut(const char* s, const sqludf_nullind* ind, size_t n) {
  // Stops at the first NUL or at n characters; a null argument gives empty, which means the stored
  // format or no options.
  return (s == nullptr || ind == nullptr || *ind < 0) ? std::string() : std::string(s, strnlen(s, n));
}

}  // namespace

// The trailing arguments every entry point receives: SQLSTATE, function and specific names,
// message, scratchpad, call type and database info.
#define IUDF_TAIL                                                                         \
  char *sqlstate, const char *fname, const char *specname, char *msgtext, SCRATCHPAD *sp, \
      const sqludf_call_type *call, const sqludf_dbinfo *dbinfo

IUDF_EXPORT void _dbiUpdateThumbnailFromBuffer(const char* handle, const sqludf_lvarchar* thumbnail,
                                               char* result, const sqludf_nullind* handleInd,
                                               const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
                                               IUDF_TAIL) {
  // The trace reads both indicators before any check.
  const kmx::iudf::TraceScope trace(sp, 13, {text(handle, handleInd), text(thumbnail, thumbnailInd)}, fname,
                                    specname, {*handleInd, *thumbnailInd}, call, sqlstate, msgtext);
  // Only a non-final call rejects a null handle; the final call goes on to updateThumbnail, which
  // just releases resources.
  if (*call != SQLUDF_FINAL_CALL && *handleInd < 0) {
    *resultInd = -1;
    setCatalogue(sqlstate, msgtext, "38600", 101, KMX0101E_msg);
    return;
  }
  // A null thumbnail argument or null data pointer passes null bytes, so a NULL thumbnail is
  // staged.
  const bool given = *thumbnailInd >= 0 && thumbnail != nullptr;
  updateThumbnail(handle, given ? thumbnail->data : nullptr, given ? thumbnail->length : 0, result, resultInd,
                  sqlstate, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateThumbnailFromFile(const char* handle, const char* file, char* result,
                                             const sqludf_nullind* handleInd, const sqludf_nullind* fileInd,
                                             sqludf_nullind* resultInd, IUDF_TAIL) {
  const kmx::iudf::TraceScope trace(sp, 27, {text(handle, handleInd), text(file, fileInd)}, fname, specname,
                                    {*handleInd, *fileInd}, call, sqlstate, msgtext);
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL) {
    udfLastCall(sp);
    return;
  }
  // Either argument being null is refused with 38600; nothing is staged.
  if (*handleInd < 0 || *fileInd < 0) {
    setCatalogue(sqlstate, msgtext, "38600", 101, KMX0101E_msg);
    return;
  }
  // Marks the error and releases resources only on the first call.
  auto failed = [&](const char* state) {
    setCatalogue(sqlstate, msgtext, state, 135, KMX0135E_msg);
    if (_WorkPad* w = _iWorkPad(sp)) w->errDetected = 1;
    if (*call == SQLUDF_FIRST_CALL) udfLastCall(sp);
  };
  // The file is read as an import file of RQLIMAGE, like every file a UDF reads.
  char real[2001];
  char state[6] = {};
  char text[SQLUDF_MSGTEXT_LEN + 1] = {};
  // A resolution failure replaces its own message with 38695.
  if (_iResolveFilename(1, file, real, state, text) != 0) {
    failed("38695");
    return;
  }
  // Reads up to 32701 bytes at offset 2; a short read and a read error look alike.
  std::vector<char> buf(32706);
  FILE* f = kmx::os::openRegularStream(real, "rb");
  if (f == nullptr) {
    failed("38695");
    return;
  }
  const size_t n = std::fread(buf.data() + 2, 1, 32701, f);
  std::fclose(f);
  // Too large a file is refused before staging.
  if (n > KMX_ITHUMB_MAX) {
    failed("38696");
    return;
  }
  // An empty file gives n of 0 and so stages a NULL thumbnail.
  updateThumbnail(handle, buf.data() + 2, static_cast<int32_t>(n), result, resultInd, sqlstate, msgtext, sp,
                  call, dbinfo);
}

IUDF_EXPORT void _rqlimageAppend(const char* handle, const sqludf_locator* segment, const int32_t* last,
                                 char* result, const sqludf_nullind* handleInd,
                                 const sqludf_nullind* segmentInd, const sqludf_nullind* lastInd,
                                 sqludf_nullind* resultInd, IUDF_TAIL) {
  const kmx::iudf::TraceScope trace(sp, 14, {text(handle, handleInd)}, fname, specname,
                                    {*handleInd, *segmentInd, *lastInd}, call, sqlstate, msgtext);
  (void)segment;
  (void)last;
  (void)segmentInd;
  (void)lastInd;
  // The final call disconnects the scratch connection and clears it, rather than calling
  // udfLastCall.
  if (*call == SQLUDF_FINAL_CALL) {
    if (USESessionHandle h = _bestScratchConnection(sp)) {
      _bestDisconnect(h);
      _bestSetScratchConnection(sp, nullptr);
    }
    return;
  }
  *resultInd = -1;
  if (*handleInd < 0) {
    setCatalogue(sqlstate, msgtext, "38600", 101, KMX0101E_msg);
    return;
  }
  // Only the first call of a statement decodes the handle and connects.
  if (_bestScratchConnection(sp) == nullptr) {
    unsigned char server[64] = {};
    unsigned char extender[16] = {};
    // The handle must decode and name the RQLIMAGE extender.
    if (_bestDecodeHandle(reinterpret_cast<const unsigned char*>(handle), server, nullptr, nullptr, nullptr,
                          nullptr, nullptr, extender, nullptr) != 0 ||
        std::strcmp(reinterpret_cast<char*>(extender), "RQLIMAGE") != 0) {
      // The error text is the handle itself, at most 250 characters.
      setError(sqlstate, msgtext, "38610", std::string(handle, strnlen(handle, 250)));
      return;
    }
    std::string db;
    std::string table;
    char identity[34];
    if (!decodeImageHandle(handle, dbinfo, &db, &table, identity)) {
      setCatalogue(sqlstate, msgtext, "38610", 70, KMX0070E_msg);
      return;
    }
    USESessionHandle h = nullptr;
    // Connects to the server decoded from the handle, with option 1.
    if (_bestConnect(server, 1, &h) < 0 || h == nullptr) {
      kmx::mediaudf::setNoServer(sqlstate, msgtext, db.c_str());
      return;
    }
    _bestSetScratchConnection(sp, h);
  }
  // Commits the scratch connection, then returns the input handle as the result.
  _bestTransact(_bestScratchConnection(sp), SQL_COMMIT);
  std::memcpy(result, handle, strnlen(handle, 250) + 1);
  *resultInd = 0;
}

IUDF_EXPORT void _dbiExportToFileWithFormatConversionOptions(
    const char* handle, const sqludf_lvarchar* target, const int32_t* overwrite, const char* format,
    const char* options, char* result, const sqludf_nullind* handleInd, const sqludf_nullind* targetInd,
    const sqludf_nullind* overwriteInd, const sqludf_nullind* formatInd, const sqludf_nullind* optionsInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  const kmx::iudf::TraceScope trace(
      sp, 28,
      {text(handle, handleInd), text(target, targetInd), text(format, formatInd), text(options, optionsInd)},
      fname, specname, {*handleInd, *targetInd, *overwriteInd, *formatInd, *optionsInd}, call, sqlstate,
      msgtext);
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL) {
    udfLastCall(sp);
    return;
  }
  // Format and options may be null; cut turns them into empty strings.
  if (*handleInd < 0 || *targetInd < 0 || *overwriteInd < 0) {
    setCatalogue(sqlstate, msgtext, "38600", 101, KMX0101E_msg);
    return;
  }
  // The target name ends at its stated length or its first NUL, whichever comes first.
  const std::string name(target->data, strnlen(target->data, target->length));
  char real[2001];
  // Mode 3 resolves the target as an export file.
  int32_t rc = _iResolveFilename(3, name.c_str(), real, sqlstate, msgtext);
  if (rc == 0 && std::strlen(real) > kExportResult) {
    // The result could not name the file written: refuse before writing anything.
    setCatalogue(sqlstate, msgtext, "38688", 110, KMX0110E_msg);
    rc = -1;
  }
  // Export runs only when resolution and the length check both passed.
  if (rc == 0)
    rc = exportTo(handle, real, *overwrite != 0, cut(format, formatInd, 8), cut(options, optionsInd, 100),
                  sqlstate, msgtext, sp, dbinfo);
  // The result is set to non-NULL even on failure or the 01H01 warning; it is then an empty
  // string.
  if (rc == 0) {
    std::memcpy(result, real, std::strlen(real) + 1);  // at most kExportResult bytes, checked above
  } else {
    result[0] = '\0';
    if (*call == SQLUDF_FIRST_CALL) udfLastCall(sp);
  }
  *resultInd = 0;
}

IUDF_EXPORT void _dbiExportToFileWithFormatConversion(const char* handle, const sqludf_lvarchar* target,
                                                      const int32_t* overwrite, const char* format,
                                                      char* result, const sqludf_nullind* handleInd,
                                                      const sqludf_nullind* targetInd,
                                                      const sqludf_nullind* overwriteInd,
                                                      const sqludf_nullind* formatInd,
                                                      sqludf_nullind* resultInd, IUDF_TAIL) {
  // A negative indicator makes the options absent, so cut gives an empty string.
  const sqludf_nullind absent = -1;
  _dbiExportToFileWithFormatConversionOptions(handle, target, overwrite, format, nullptr, result, handleInd,
                                              targetInd, overwriteInd, formatInd, &absent, resultInd,
                                              sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiExportToBufferWithFormatConversionOptions(const char* handle, const char* format,
                                                               const char* options, sqludf_locator* result,
                                                               const sqludf_nullind* handleInd,
                                                               const sqludf_nullind* formatInd,
                                                               const sqludf_nullind* optionsInd,
                                                               sqludf_nullind* resultInd, IUDF_TAIL) {
  const kmx::iudf::TraceScope trace(
      sp, 29, {text(handle, handleInd), text(format, formatInd), text(options, optionsInd)}, fname, specname,
      {*handleInd, *formatInd, *optionsInd}, call, sqlstate, msgtext);
  *resultInd = -1;
  if (*call == SQLUDF_FINAL_CALL) {
    udfLastCall(sp);
    return;
  }
  if (*handleInd < 0) {
    setCatalogue(sqlstate, msgtext, "38600", 101, KMX0101E_msg);
    return;
  }
  // Marks the error and releases resources only on the first call.
  auto release = [&]() {
    if (_WorkPad* w = _iWorkPad(sp)) w->errDetected = 1;
    if (*call == SQLUDF_FIRST_CALL) udfLastCall(sp);
  };
  char temp[2001];
  // The export goes to a fresh temporary file resolved with mode 4.
  if (_iResolveFilename(4, "", temp, sqlstate, msgtext) != 0) {
    release();
    return;
  }
  // Overwrite is true, so the warning for an existing target never arises here.
  int32_t rc = exportTo(handle, temp, true, cut(format, formatInd, 8), cut(options, optionsInd, 100),
                        sqlstate, msgtext, sp, dbinfo);
  // A failed export deletes the temporary file; resources are released only on the first call.
  if (rc != 0) {
    std::remove(temp);
    if (*call == SQLUDF_FIRST_CALL) udfLastCall(sp);
    return;
  }
  FILE* f = kmx::os::openRegularStream(temp, "rb");
  if (f == nullptr) {
    setCatalogue(sqlstate, msgtext, "38692", 114, KMX0114E_msg);
    std::remove(temp);
    release();
    return;
  }
  struct stat sb;
  // If fstat fails the size counts as 0, so the locator is created but stays empty.
  int64_t remaining = ::fstat(fileno(f), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
  sqludf_locator* out = result;
  // The new BLOB locator is written into result itself.
  int32_t r = sqludf_create_locator(SQLUDF_LOCATOR_BLOB, &out);
  std::vector<unsigned char> piece;
  bool ok = r == 0;
  if (!ok) setError(sqlstate, msgtext, "38701", "sqludf_create_locator() rc=" + std::to_string(r));
  if (ok) {
    try {
      // A failed allocation is reported as 38601 instead of throwing.
      piece.resize(kPiece);
    } catch (const std::bad_alloc&) {
      setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
      ok = false;
    }
  }
  bool appendFailed = false;
  // Copies in pieces of at most kPiece bytes; 150000 bytes go as 65536, 65536 and 18928.
  while (ok && remaining > 0) {
    const size_t want = remaining < static_cast<int64_t>(kPiece) ? static_cast<size_t>(remaining) : kPiece;
    // A short read stops the copy with 38603.
    if (std::fread(piece.data(), 1, want, f) != want) {
      setCatalogue(sqlstate, msgtext, "38603", 77, KMX0077E_msg);
      ok = false;
      break;
    }
    int64_t appended = 0;
    r = sqludf_append(out, piece.data(), static_cast<int64_t>(want), &appended);
    // A failed or partial append stops the copy with 38701.
    if (r != 0 || appended != static_cast<int64_t>(want)) {
      setError(sqlstate, msgtext, "38701", "sqludf_append() rc=" + std::to_string(r));
      appendFailed = true;
      break;
    }
    remaining -= static_cast<int64_t>(want);
  }
  // Once the file has been opened, it is closed and deleted on every path.
  std::fclose(f);
  std::remove(temp);
  // Read, allocation or locator failures release resources on the first call.
  if (!ok) {
    release();
    return;
  }
  // An append failure only marks the error and leaves the result NULL.
  if (appendFailed) {
    if (_WorkPad* w = _iWorkPad(sp)) w->errDetected = 1;
    return;
  }
  *resultInd = 0;
}

IUDF_EXPORT void _dbiExportToBufferWithFormatConversion(const char* handle, const char* format,
                                                        sqludf_locator* result,
                                                        const sqludf_nullind* handleInd,
                                                        const sqludf_nullind* formatInd,
                                                        sqludf_nullind* resultInd, IUDF_TAIL) {
  // A negative indicator makes the options absent, so the stored defaults apply.
  const sqludf_nullind absent = -1;
  _dbiExportToBufferWithFormatConversionOptions(handle, format, nullptr, result, handleInd, formatInd,
                                                &absent, resultInd, sqlstate, fname, specname, msgtext, sp,
                                                call, dbinfo);
}
