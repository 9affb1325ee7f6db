// getters.cpp: the base attribute UDFs (Comment, Importer, ImportTime, FileName, Updater,
// FQFileName, UpdateTime, Size and the two node getters): one column of the object's row in
// its base metadata table, read through the request server's shared read-only connection;
// and the call protocol the content UDFs share (first-call connection, row query, release).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "getters_int.h"

namespace kmx::budf {

// Reads the state record from the scratchpad's base pointer; it is null once freeUdf has run, and
// runGetter treats null as a reason to start over with firstCall.
GetterState* getterState(const SCRATCHPAD* scratch) {
  return static_cast<GetterState*>(basePointer(scratch));
}

// Releases the state in a fixed order: the row statement is reset, unbound and closed before a
// held locator is freed. This order matters because FREE LOCATOR runs on that same statement with
// a new parameter 1. Then the statements are dropped, the record is deleted and the pointer is
// cleared. A second call finds both the pointer and the connection cleared.
void freeUdf(SCRATCHPAD* scratch) {
  GetterState* st = getterState(scratch);
  // The connection lives in the scratchpad apart from the state record, so it is still
  // disconnected when initUdf failed before any state existed.
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  if (st) {
    if (st->hstmt) {
      _bestFreeStmt(st->hstmt, SQL_RESET_PARAMS);
      _bestFreeStmt(st->hstmt, SQL_UNBIND);
      _bestFreeStmt(st->hstmt, SQL_CLOSE);
      if (st->locator) {
        // The indicator is the byte length of the locator bound as parameter 1, the same 4 given
        // as its precision.
        SQLINTEGER ind = 4;
        _bestSetParam(st->hstmt, 1, SQL_C_BLOB_LOCATOR, SQL_BLOB_LOCATOR, 4, 0, &st->locator, &ind);
        _bestExecDirect(st->hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("FREE LOCATOR ?")), SQL_NTS);
        st->locator = 0;
      }
      _bestFreeStmt(st->hstmt, SQL_DROP);
    }
    if (st->hstmtBLOB) _bestFreeStmt(st->hstmtBLOB, SQL_DROP);
    delete st;
    setBasePointer(scratch, nullptr);
  }
  // Runs whether or not a state record existed.
  releaseAccess(scratch);
  if (hdbc) {
    _bestDisconnect(hdbc);
    _bestSetScratchConnection(scratch, nullptr);
  }
}

// Used for each row after the first. With no state record, only the decoding and the
// current-database test apply; with one, a handle naming another database or another base table
// fails with 38610.
int16_t checkHandle(SCRATCHPAD* scratch, const char* handle, char* sqlstate, char* msgtext) {
  const GetterState* st = getterState(scratch);
  Decoded d;
  if (decode(handle, d) != 0 || !currentDatabase(d.database) ||
      (st && (std::strcmp(d.database, st->database) != 0 || std::strcmp(d.baseTable, st->baseTable) != 0))) {
    setError(sqlstate, msgtext, "38610", message(70));
    return KMX_RC_BAD_HANDLE;
  }
  // The row's column may differ from the first row's: its right is checked too (kept for the
  // statement, so a column is asked about once).
  return checkHandleAccess(scratch, _bestScratchConnection(scratch), handle, KMX_ACCESS_READ, nullptr,
                           sqlstate, msgtext);
}

// The steps run in order: decode the handle, connect, read the tables and check read access,
// allocate the record, then the statement. Every failure after the connect goes through freeUdf,
// so the caller never has to release anything.
int16_t initUdf(SCRATCHPAD* scratch, const char* handle, SQLINTEGER option, char* sqlstate, char* msgtext) {
  Decoded d;
  if (decode(handle, d) != 0 || !currentDatabase(d.database)) {
    setError(sqlstate, msgtext, "38610", message(70));
    return KMX_RC_BAD_HANDLE;
  }
  USESessionHandle hdbc = nullptr;
  int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(d.database), option, &hdbc);
  if (rc != 0 || !hdbc) {
    // A session handed back along with a nonzero rc is still disconnected.
    if (hdbc) _bestDisconnect(hdbc);
    setNoServer(sqlstate, msgtext, d.database);
    // A zero rc with no session becomes -1, so the caller always sees a failure.
    return static_cast<int16_t>(rc != 0 ? rc : -1);
  }
  // The connection is stored before any later step can fail, because freeUdf finds it only through
  // the scratchpad.
  _bestSetScratchConnection(scratch, hdbc);
  // The tables come from the extender's catalogue, and the caller must be allowed to read the
  // object, before any statement of the row is made.
  MEDIA_TABLES tables;
  const int16_t access =
      checkHandleAccess(scratch, hdbc, handle, KMX_ACCESS_READ, &tables, sqlstate, msgtext);
  if (access != 0) {
    freeUdf(scratch);
    return access;
  }
  auto* st = new (std::nothrow) GetterState();
  if (!st) {
    setError(sqlstate, msgtext, "38601", message(9));
    freeUdf(scratch);
    return KMX_RC_NO_MEMORY;
  }
  // The record is attached before the statement is allocated, so freeUdf deletes it if the
  // allocation fails.
  setBasePointer(scratch, st);
  rc = _bestAllocStmt(hdbc, &st->hstmt);
  if (rc < 0 || !st->hstmt) {
    processUseError(rc, hdbc, nullptr, "38617", sqlstate, msgtext);
    // The handle is cleared so freeUdf does not free a statement that was never allocated.
    st->hstmt = nullptr;
    freeUdf(scratch);
    return static_cast<int16_t>(rc < 0 ? rc : -1);
  }
  // snprintf cuts each name to its field; database keeps at most 18 characters.
  std::snprintf(st->database, sizeof st->database, "%s", d.database);
  std::snprintf(st->baseTable, sizeof st->baseTable, "%s", tables.baseTable);
  std::snprintf(st->attrTable, sizeof st->attrTable, "%s", tables.attrTable);
  std::snprintf(st->extenderSchema, sizeof st->extenderSchema, "%s", tables.extenderSchema);
  std::snprintf(st->extenderName, sizeof st->extenderName, "%s", tables.extenderName);
  return 0;
}

// Parameters are bound to the state's own buffers. setUpParams therefore only refills those
// buffers before each execute. On failure the state is already freed, so the caller must not use
// it.
int16_t prepareRowQuery(SCRATCHPAD* scratch, const std::string& text, SQLSMALLINT identityType,
                        SQLINTEGER identityPrecision, bool rowParams, char* sqlstate, char* msgtext) {
  GetterState& st = *getterState(scratch);
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  int32_t rc = _bestPrepare(st.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc < 0) {
    // When the prepare fails with native code -204, the error written by processUseError is
    // replaced with 38655 and message 68.
    if (processUseError(rc, hdbc, st.hstmt, "38623", sqlstate, msgtext) == -204)
      setError(sqlstate, msgtext, "38655", message(68));
    freeUdf(scratch);
    return static_cast<int16_t>(rc);
  }
  rc = _bestSetParam(st.hstmt, 1, SQL_C_CHAR, identityType, identityPrecision, 0, st.identity,
                     &st.identityLen);
  if (rc >= 0 && rowParams) rc = _bestSetParam(st.hstmt, 2, SQL_C_CHAR, SQL_CHAR, 18, 0, st.bid, &st.bidLen);
  if (rc >= 0 && rowParams)
    rc = _bestSetParam(st.hstmt, 3, SQL_C_LONG, SQL_INTEGER, 4, 0, &st.partition, &st.partitionLen);
  if (rc < 0) {
    processUseError(rc, hdbc, st.hstmt, "38622", sqlstate, msgtext);
    freeUdf(scratch);
    return static_cast<int16_t>(rc);
  }
  return 0;
}

// Identity is the handle's first kIdentityLength characters, and BID is cut to 18 characters. The
// partition number comes from the handle. If that read fails, its return is ignored and the
// partition stays 0.
void setUpParams(GetterState& st, const char* handle, const char* bid) {
  std::memcpy(st.identity, handle, kIdentityLength);
  st.identity[kIdentityLength] = '\0';
  st.identityLen = static_cast<SQLINTEGER>(kIdentityLength);
  std::snprintf(st.bid, sizeof st.bid, "%s", bid);
  st.bidLen = static_cast<SQLINTEGER>(std::strlen(st.bid));
  long partition = 0;
  _bestGetIdentityFromHandle(reinterpret_cast<const unsigned char*>(handle), nullptr, nullptr, &partition,
                             nullptr);
  st.partition = static_cast<SQLINTEGER>(partition);
  st.partitionLen = 4;
}

namespace {

// What a getter reads and how its result is formed.
enum class Form { text, longText, integer, timestamp };

// One constant per UDF entry; runGetter, firstCall and putResult read only these fields.
struct Getter {
  const char* column;          // column of the base metadata table, or BASENODE / ATTRNODE
  Form form;                   // result form
  SQLINTEGER buffer;           // bytes bound for a text column (with its NUL)
  bool resolve;                // FQFileName: the stored name resolved to a full path
  unsigned short traceNumber;  // 0: no trace records
};

// Each text buffer holds the column's characters plus the NUL: 31 bytes for 30 characters, 1001
// bytes for 1000. A traceNumber of 0, as on the node getters, turns tracing off.
constexpr Getter kRemarks{"REMARKS", Form::longText, SQLUDF_LONG_VARCHAR_MAX + 1, false, 1};
constexpr Getter kImporter{"IMPORTER", Form::text, 31, false, 2};
constexpr Getter kImportTime{"IMPORTTIME", Form::timestamp, 0, false, 3};
constexpr Getter kFileName{"FILENAME", Form::text, 1001, false, 4};
constexpr Getter kUpdator{"UPDATOR", Form::text, 31, false, 10};
// Reads the same column as kFileName; only resolve and the trace number differ.
constexpr Getter kFQFileName{"FILENAME", Form::text, 1001, true, 11};
constexpr Getter kUpdateTime{"UPDATETIME", Form::timestamp, 0, false, 12};
constexpr Getter kSize{"SIZE", Form::integer, 4, false, 9};
constexpr Getter kBaseNode{"BASENODE", Form::integer, 4, false, 0};
constexpr Getter kAttrNode{"ATTRNODE", Form::integer, 4, false, 0};

// The widest result of a VARCHAR(250) getter.
constexpr size_t kVarcharResult = 250;
// The widest result of a CHAR(8) getter.
constexpr size_t kCharResult = 8;

// "yyyy-mm-dd-hh.mm.ss.ffffff" of a fetched timestamp.
std::string timestampText(const TIMESTAMP_STRUCT& ts) {
  char out[64];
  // The fraction is in nanoseconds: divide by 1000, then take modulo 1000000, to keep six
  // microsecond digits. For example, 123456789 becomes 123456.
  std::snprintf(out, sizeof out, "%04d-%02u-%02u-%02u.%02u.%02u.%06lu", static_cast<int>(ts.year),
                static_cast<unsigned>(ts.month), static_cast<unsigned>(ts.day),
                static_cast<unsigned>(ts.hour), static_cast<unsigned>(ts.minute),
                static_cast<unsigned>(ts.second), static_cast<unsigned long>(ts.fraction / 1000 % 1000000));
  // Exactly 26 characters are kept, the length of the pattern with a four-digit year.
  return std::string(out, 26);
}

// First call: connect, prepare, bind. 0 or negative (everything released).
int16_t firstCall(SCRATCHPAD* scratch, const Getter& g, const char* handle, char* sqlstate, char* msgtext) {
  // Option 0 asks initUdf for a read-only connection.
  int16_t rc = initUdf(scratch, handle, 0, sqlstate, msgtext);
  if (rc != 0) return rc;
  GetterState& st = *getterState(scratch);
  // The node getters query by identity alone. The other getters also need BID and the partition,
  // so rowParams is false for node getters only.
  const bool node = std::strcmp(g.column, "BASENODE") == 0 || std::strcmp(g.column, "ATTRNODE") == 0;
  const std::string text =
      node ? format("SELECT SYSKTX.NODENUMBER(IDENTITY) FROM %s WHERE IDENTITY=?",
                    g.column[0] == 'B' ? st.baseTable : st.attrTable)
           : format("SELECT %s FROM %s WHERE IDENTITY=? AND BID=? AND PARTITION(PK)=? FOR FETCH ONLY",
                    g.column, st.baseTable);
  rc = prepareRowQuery(scratch, text, SQL_CHAR, 33, !node, sqlstate, msgtext);
  if (rc != 0) return rc;
  int32_t r = 0;
  switch (g.form) {
    case Form::text:
    case Form::longText:
      // The string is sized once, before the bind, and never resized afterwards. The bound address
      // &st.text[0] therefore stays valid for every later row.
      st.text.assign(static_cast<size_t>(g.buffer), '\0');
      r = _bestBindCol(st.hstmt, 1, SQL_C_CHAR, &st.text[0], g.buffer, &st.valueLen);
      break;
    case Form::integer:
      r = _bestBindCol(st.hstmt, 1, SQL_C_LONG, &st.integer, 4, &st.valueLen);
      break;
    case Form::timestamp:
      r = _bestBindCol(st.hstmt, 1, SQL_C_TIMESTAMP, &st.timestamp, sizeof st.timestamp, &st.valueLen);
      break;
  }
  if (r < 0) {
    processUseError(r, _bestScratchConnection(scratch), st.hstmt, "38620", sqlstate, msgtext);
    freeUdf(scratch);
    return static_cast<int16_t>(r);
  }
  // Each row is a reset, an execute and a fetch: on the pipe they go out together and the
  // row comes back with one wait.
  _bestSetBackToBack(_bestScratchConnection(scratch), 2);
  return 0;
}

// Copies the fetched value into the result area of this call.
void putResult(const Getter& g, GetterState& st, void* result, sqludf_nullind* resultInd, char* sqlstate,
               char* msgtext) {
  // The indicator is set to 0 only at the end. An early return leaves the result NULL, as
  // runGetter set it.
  switch (g.form) {
    case Form::integer:
      *static_cast<int32_t*>(result) = st.integer;
      break;
    case Form::timestamp: {
      // 26 characters plus the NUL are copied, so the result area must take 27 bytes.
      const std::string t = timestampText(st.timestamp);
      std::memcpy(result, t.c_str(), t.size() + 1);
      break;
    }
    case Form::longText: {
      auto* lv = static_cast<sqludf_lvarchar*>(result);
      // valueLen is the length reported by the fetch. It is capped at kLongVarcharMax, and the
      // length field carries the size because no NUL is copied.
      size_t n = static_cast<size_t>(st.valueLen);
      if (n > kLongVarcharMax) n = kLongVarcharMax;
      std::memcpy(lv->data, st.text.data(), n);
      lv->length = static_cast<uint16_t>(n);
      break;
    }
    case Form::text: {
      // The fetch leaves a NUL after the value, while st.text keeps its full bound size; strlen
      // finds where the value really ends.
      size_t n = std::strlen(st.text.c_str());
      std::string value(st.text.c_str(), n);
      if (g.resolve) {
        const std::string path = storedPath(st.extenderName, value);
        // A name that storedPath cannot resolve is returned marked: "a.gif" becomes "(*) a.gif", 9
        // characters.
        value = path.empty() ? "(*) " + value : path;
      }
      // Both FILENAME getters allow 250 characters; IMPORTER and UPDATOR allow 8.
      const size_t width = std::strcmp(g.column, "FILENAME") == 0 ? kVarcharResult : kCharResult;
      if (value.size() > width) {
        // A name longer than the result is not cut into another file's name: the result
        // stays NULL and the warning says why.
        setError(sqlstate, msgtext, "01004", "file name longer than 250 characters");
        return;
      }
      std::memcpy(result, value.c_str(), value.size() + 1);
      break;
    }
  }
  *resultInd = 0;
}

// A final call only frees. A normal call that finds state closes the last cursor and reuses the
// prepared statement. Any other call runs firstCall, including a normal call after an earlier
// row's error freed everything. Every non-final call then checks the handle, fills the parameters,
// executes and fetches.
void runGetter(const Getter& g, const char* handle, void* result, sqludf_nullind* resultInd, char* sqlstate,
               const char* fname, const char* fspecname, char* msgtext, SCRATCHPAD* scratch,
               sqludf_call_type call) {
  if (g.traceNumber) traceEntry(scratch, g.traceNumber, handle, fname, fspecname, call);
  *resultInd = -1;
  clearError(sqlstate, msgtext);
  if (call == SQLUDF_FINAL_CALL) {
    freeUdf(scratch);
  } else if (call == SQLUDF_NORMAL_CALL && getterState(scratch)) {
    GetterState& st = *getterState(scratch);
    // The previous row's cursor must be closed before the same prepared statement executes again.
    _bestFreeStmt(st.hstmt, SQL_CLOSE);
  } else if (firstCall(scratch, g, handle, sqlstate, msgtext) != 0) {
    if (g.traceNumber) traceExit(g.traceNumber, sqlstate, msgtext);
    return;
  }
  if (call != SQLUDF_FINAL_CALL) {
    GetterState& st = *getterState(scratch);
    USESessionHandle hdbc = _bestScratchConnection(scratch);
    // A rejected handle frees everything, so the next row reconnects through firstCall.
    if (checkHandle(scratch, handle, sqlstate, msgtext) != 0) {
      freeUdf(scratch);
    } else {
      // Every row uses the same BID, kBid.
      setUpParams(st, handle, kBid);
      int32_t rc = _bestExecute(st.hstmt);
      if (rc < 0) {
        processUseError(rc, hdbc, st.hstmt, "38624", sqlstate, msgtext);
        freeUdf(scratch);
      } else if ((rc = _bestFetch(st.hstmt)) < 0) {
        processUseError(rc, hdbc, st.hstmt, "38626", sqlstate, msgtext);
        freeUdf(scratch);
      } else if (rc == 0 && st.valueLen != SQL_NULL_DATA) {
        putResult(g, st, result, resultInd, sqlstate, msgtext);
      }
    }
  }
  if (g.traceNumber) traceExit(g.traceNumber, sqlstate, msgtext);
}

}  // namespace
}  // namespace kmx::budf

using namespace kmx::budf;

// Each entry runs runGetter inside kmx::guard. If guard returns nonzero, the result is set NULL
// and 38601 with message 9 is reported.
#define KMX_GETTER(entry, getter, type)                                                               \
  extern "C" KMX_API void entry(const char* handle, type result, const sqludf_nullind* /*handleInd*/, \
                                sqludf_nullind* resultInd, char* sqlstate, const char* fname,         \
                                const char* fspecname, char* msgtext, SCRATCHPAD* scratch,            \
                                const sqludf_call_type* calltype) noexcept {                          \
    if (kmx::guard([&] {                                                                              \
          runGetter(getter, handle, result, resultInd, sqlstate, fname, fspecname, msgtext, scratch,  \
                    *calltype);                                                                       \
        }) != 0) {                                                                                    \
      *resultInd = -1;                                                                                \
      setError(sqlstate, msgtext, "38601", message(9));                                               \
    }                                                                                                 \
  }

// The result type of each entry follows its form: sqludf_lvarchar for remarks, a character area
// for text and timestamps, and int32_t for the size and node getters.
KMX_GETTER(_BESTGETREMARKS, kRemarks, sqludf_lvarchar*)
KMX_GETTER(_BESTGETIMPORTER, kImporter, char*)
KMX_GETTER(_BESTGETIMPORTTIME, kImportTime, char*)
KMX_GETTER(_BESTGETFILENAME, kFileName, char*)
KMX_GETTER(_BESTGETUPDATOR, kUpdator, char*)
KMX_GETTER(_BESTGETFQFILENAME, kFQFileName, char*)
KMX_GETTER(_BESTGETUPDATETIME, kUpdateTime, char*)
KMX_GETTER(_BESTGETCONTENTSIZE, kSize, int32_t*)
KMX_GETTER(_BESTBASENODE, kBaseNode, int32_t*)
KMX_GETTER(_BESTATTRNODE, kAttrNode, int32_t*)
