// remarks.cpp: the UDFs DeleteData (removes staged rows once the column triggers used
// them), Comment with a comment argument (stages a new comment) and PartitionHash (the
// partition tail of a handle).
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "budf_int.h"
#include "kmxstaged.h"
#include "kmxtrace.h"
#include "sqlsuba.h"

namespace kmx::budf {
namespace {

constexpr int32_t kDuplicateKey = -803;

// Releases the cores' state and the UDF's own connection.
void releaseAll(SCRATCHPAD* scratch) {
  _freeAPI(scratch);
  if (USESessionHandle h = _bestScratchConnection(scratch)) {
    _bestDisconnect(h);
    _bestSetScratchConnection(scratch, nullptr);
  }
}

// The kind letter of the staged rows a handle's origin word leads to.
struct OriginKind {
  const char* word;  // ten characters
  char kind;
};
constexpr OriginKind kOrigins[] = {
    {"          ", ' '}, {"Comment   ", 'F'}, {"Thumbnail ", 'T'}, {"Content   ", 'C'}, {"Replace   ", 'R'},
};

char kindOf(const char* handle) {
  for (const OriginKind& o : kOrigins)
    if (std::strncmp(handle + 123, o.word, 10) == 0) return o.kind;
  return ' ';
}

// The DBINFO database name, at most 39 characters and cut at the first blank.
std::string dbinfoName(const sqludf_dbinfo* dbinfo) {
  if (!dbinfo || dbinfo->dbnamelen == 0) return std::string();
  std::string s(dbinfo->dbname, dbinfo->dbnamelen < 39 ? dbinfo->dbnamelen : 39);
  const size_t blank = s.find(' ');
  return blank == std::string::npos ? s : s.substr(0, blank);
}

// Decodes the handle and checks it names the statement's database. false after writing
// 38610 and the debug line.
bool deleteHandleOk(const char* handle, const std::string& dbName, Decoded& d, char* sqlstate,
                    char* msgtext) {
  const bool valid = decode(handle, d) == 0;
  if (valid && d.database == dbName && currentDatabase(d.database)) return true;
  debugLog(
      format("DELETEDATA: rqlextServer=*%s* databaseName=*%s*\n", valid ? d.database : "", dbName.c_str()));
  setError(sqlstate, msgtext, "38610", message(70));
  return false;
}

void deleteData(const char* pHandle, char* pOutHandle, sqludf_nullind* outInd, char* sqlstate, char* msgtext,
                SCRATCHPAD* scratch, sqludf_call_type call, const sqludf_dbinfo* dbinfo) {
  clearError(sqlstate, msgtext);
  *outInd = -1;
  pOutHandle[0] = '\0';
  if (call == SQLUDF_FINAL_CALL) {
    releaseAll(scratch);
    return;
  }
  const std::string dbName = dbinfoName(dbinfo);
  Decoded d;
  if (call == SQLUDF_FIRST_CALL || !coreState(scratch)) {
    if (!deleteHandleOk(pHandle, dbName, d, sqlstate, msgtext)) {
      releaseAll(scratch);
      return;
    }
    USESessionHandle hdbc = nullptr;
    int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(d.database), 1, &hdbc);
    if (rc < 0 || !hdbc) {
      setNoServer(sqlstate, msgtext, d.database);
      return;
    }
    _bestSetScratchConnection(scratch, hdbc);
    // The staging tables are the catalogue's; the handle only names them.
    MEDIA_TABLES tables;
    if (checkHandleAccess(scratch, hdbc, pHandle, KMX_ACCESS_CHANGED, &tables, sqlstate, msgtext) != 0 ||
        coreFirstCall(scratch, reinterpret_cast<unsigned char*>(tables.extenderSchema),
                      reinterpret_cast<unsigned char*>(tables.extenderName), sqlstate, msgtext) != 0) {
      releaseAll(scratch);
      return;
    }
  }
  if (!deleteHandleOk(pHandle, dbName, d, sqlstate, msgtext) ||
      checkHandleAccess(scratch, _bestScratchConnection(scratch), pHandle, KMX_ACCESS_CHANGED, nullptr,
                        sqlstate, msgtext) != 0) {
    releaseAll(scratch);
    return;
  }
  CoreState& st = *coreState(scratch);
  std::string identity(d.identity, kIdentityLength);
  identity[32] = kindOf(pHandle);
  if (std::strncmp(pHandle + 123, "via Import", 10) == 0) identity.replace(14, 18, 18, ' ');
  const char kind = identity[32];
  // Only the rows this statement staged for the user it acts for go: another session's, another
  // user's or another statement's staged rows are never removed here, whatever handle names them
  // (a column trigger of a table whose owner put another's identity in a row, or a call by hand),
  // nor rows another statement staged under the same identity: each delete takes only rows of
  // this statement's mark.
  if (_bestStagedHere(st.baseTable, reinterpret_cast<const unsigned char*>(identity.c_str()),
                      SQLUDF_STAGED_STATEMENT) != SQLUDF_RC_OK)
    return;
  const std::string own = stagedSql(KMX_STAGED_OWN);
  if (own.empty()) return;
  std::vector<std::string> texts;
  for (const auto& [kinds, table] : {std::pair<const char*, const char*>{" FRC", st.baseTable},
                                     std::pair<const char*, const char*>{" TRC", st.attrTable}})
    if (std::strchr(kinds, kind))
      texts.push_back(format("DELETE FROM %s WHERE IDENTITY='%s' AND %s", table,
                             literal(identity.c_str()).c_str(), own.c_str()));
  // The deletes and the commit go to the request server together: a delete that fails is
  // undone alone there, so committing after it keeps what the others did, and with nothing
  // deleted the commit ends an empty transaction. One wait a row instead of three.
  std::vector<SQLCHAR*> ptrs;
  for (std::string& t : texts) ptrs.push_back(reinterpret_cast<SQLCHAR*>(&t[0]));
  std::vector<int32_t> rcs(texts.size(), -1);
  _bestExecDirectThenTransact(st.hstmt, ptrs.data(), static_cast<int32_t>(ptrs.size()), SQL_COMMIT,
                              rcs.data());
  for (int32_t rc : rcs)
    if (rc == 0) *outInd = 0;
}

void updateRemarks(const char* pHandle, const sqludf_lvarchar* pRemarks, const sqludf_nullind* remarksInd,
                   char* pUpdateHandle, sqludf_nullind* resultInd, char* sqlstate, char* msgtext,
                   SCRATCHPAD* scratch, sqludf_call_type call, const sqludf_dbinfo* dbinfo) {
  *resultInd = -1;
  clearError(sqlstate, msgtext);
  if (call == SQLUDF_FINAL_CALL) {
    releaseAll(scratch);
    return;
  }
  DATABASE_INFO info;
  _bestBuildDBINFO(dbinfo, &info);
  Decoded d;
  int16_t rc = 0;
  if (!pHandle || decode(pHandle, d) != 0) {
    setError(sqlstate, msgtext, "38610", message(70));
    rc = -1;
  } else if (std::strcmp(info.rqlextServer, d.database) != 0 || !currentDatabase(d.database)) {
    debugLog(format("UPDATEREMARK:rqlextServer=*%s* databasename=*%s*\n", info.rqlextServer, d.database));
    setError(sqlstate, msgtext, "38703", message(363));
    rc = -1;
  }
  if (rc != 0) {
    releaseAll(scratch);
    return;
  }
  if (call == SQLUDF_FIRST_CALL || !coreState(scratch)) {
    USESessionHandle hdbc = nullptr;
    int32_t c = _bestConnect(reinterpret_cast<SQLCHAR*>(d.database), 1, &hdbc);
    if (c < 0 || !hdbc) {
      setNoServer(sqlstate, msgtext, d.database);
      return;
    }
    _bestSetScratchConnection(scratch, hdbc);
    if (updateFirstCall(scratch, &info, reinterpret_cast<const unsigned char*>(pHandle), nullptr, sqlstate,
                        msgtext) != 0) {
      releaseAll(scratch);
      return;
    }
  }
  CoreState& st = *coreState(scratch);
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  // Every row's object: its table and column (kept for the statement).
  if (checkHandleAccess(scratch, hdbc, pHandle, KMX_ACCESS_UPDATE, nullptr, sqlstate, msgtext) != 0) {
    releaseAll(scratch);
    return;
  }
  unsigned char work[kHandleSize];
  if (_bestBuildHandleForComment(reinterpret_cast<const unsigned char*>(pHandle), work,
                                 reinterpret_cast<unsigned char*>(st.updateIdentity)) != 0) {
    setError(sqlstate, msgtext, "38610", message(70));
    releaseAll(scratch);
    return;
  }
  deleteStagedRows(st);
  // A NULL comment stages a NULL REMARKS.
  const bool isNull = !pRemarks || (remarksInd && *remarksInd < 0);
  st.remarks = isNull ? std::string() : lvarcharText(pRemarks);
  st.rsltLen = isNull ? SQL_NULL_DATA : static_cast<SQLINTEGER>(st.remarks.size());
  st.identityLen = static_cast<SQLINTEGER>(kIdentityLength);
  const std::string mark = stagedSql(KMX_STAGED_MARK);
  if (mark.empty()) {
    setNoMark(sqlstate, msgtext);
    releaseAll(scratch);
    return;
  }
  const std::string text = format(
      "INSERT INTO %s (PK, IDENTITY, BID, VALIDFLAG, REMARKS, STAGEDBY) VALUES(0, ?, '%s', 'Y', ?, %s)",
      st.baseTable, kBid, mark.c_str());
  int32_t r = _bestPrepare(st.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (r < 0) {
    processUseError(r, hdbc, st.hstmt, "38623", sqlstate, msgtext);
    releaseAll(scratch);
    return;
  }
  st.remarks.push_back('\0');
  r = _bestSetParam(st.hstmt, 1, SQL_C_CHAR, SQL_CHAR, 33, 0, st.updateIdentity, &st.identityLen);
  if (r >= 0)
    r = _bestSetParam(st.hstmt, 2, SQL_C_CHAR, SQL_LONGVARCHAR, st.rsltLen > 0 ? st.rsltLen : 1, 0,
                      &st.remarks[0], &st.rsltLen);
  if (r < 0) {
    processUseError(r, hdbc, st.hstmt, "38622", sqlstate, msgtext);
    releaseAll(scratch);
    return;
  }
  r = _bestExecute(st.hstmt);
  // The failure's record is read before the reset, which clears it (a failure read after it has
  // no record and reads as a request server that did not answer).
  const int32_t native = r < 0 ? processUseError(r, hdbc, st.hstmt, "38624", sqlstate, msgtext) : 0;
  _bestFreeStmt(st.hstmt, SQL_RESET_PARAMS);
  if (r < 0) {
    // Another statement's change of the object waiting staged under the change identity is that
    // statement's to finish: this one is refused, saying so.
    if (native == kDuplicateKey) setError(sqlstate, msgtext, "38624", KMX_CHANGE_IN_FLIGHT_TEXT);
    _bestTransact(hdbc, SQL_ROLLBACK);
    releaseAll(scratch);
    return;
  }
  _bestTransact(hdbc, SQL_COMMIT);
  if (_bestNoteStaged(st.baseTable, reinterpret_cast<const unsigned char*>(st.updateIdentity), sqlstate,
                      msgtext) != 0) {
    releaseAll(scratch);
    return;
  }
  std::memcpy(pUpdateHandle, work, kHandleSize);
  *resultInd = 0;
}

}  // namespace
}  // namespace kmx::budf

using namespace kmx::budf;

extern "C" KMX_API void _BESTDELETEDATA(const char* pHandle, char* pOutHandle,
                                        const sqludf_nullind* /*handleInd*/,
                                        sqludf_nullind* outHandleIndicator, char* sqlstate,
                                        const char* /*fname*/, const char* /*fspecname*/, char* msgtext,
                                        SCRATCHPAD* scratch, const sqludf_call_type* calltype,
                                        const sqludf_dbinfo* dbinfo) noexcept {
  if (kmx::guard([&] {
        deleteData(pHandle, pOutHandle, outHandleIndicator, sqlstate, msgtext, scratch, *calltype, dbinfo);
      }) != 0)
    setError(sqlstate, msgtext, "38601", message(9));
}

extern "C" KMX_API void _BESTUPDATEREMARKS(const char* pHandle, const sqludf_lvarchar* pRemarks,
                                           char* pUpdateHandle, const sqludf_nullind* handleInd,
                                           const sqludf_nullind* remarksInd, sqludf_nullind* resultInd,
                                           char* sqlstate, const char* fname, const char* fspecname,
                                           char* msgtext, SCRATCHPAD* scratch,
                                           const sqludf_call_type* calltype,
                                           const sqludf_dbinfo* dbinfo) noexcept {
  if (kmx::guard([&] {
        traceEntry(scratch, 7, pHandle, fname, fspecname, *calltype);
        const char* handle = handleInd && *handleInd < 0 ? nullptr : pHandle;
        updateRemarks(handle, pRemarks, remarksInd, pUpdateHandle, resultInd, sqlstate, msgtext, scratch,
                      *calltype, dbinfo);
        traceExit(7, sqlstate, msgtext);
      }) != 0)
    setError(sqlstate, msgtext, "38601", message(9));
}

extern "C" KMX_API void _BESTPARTITIONHASH(const int32_t* partindex, const int32_t* nodenumber,
                                           char* partnodepkstr, const sqludf_nullind* /*partInd*/,
                                           const sqludf_nullind* /*nodeInd*/, sqludf_nullind* resultInd,
                                           char* sqlstate, const char* /*fname*/, const char* /*fspecname*/,
                                           char* msgtext) noexcept {
  char tail[21] = "0   :0   :0         ";
  auto put = [&tail](size_t at, long v, size_t width) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%ld", v);
    std::memcpy(tail + at, buf, static_cast<size_t>(n) < width ? static_cast<size_t>(n) : width);
  };
  put(0, *partindex, 4);
  put(5, *nodenumber, 4);
  int32_t key = 0;
  char work[SQLU_HASH_WORKAREA_SIZE];
  if (sqluihsh(*partindex, &key, work) != 0) {
    *resultInd = -1;
    setError(sqlstate, msgtext, "38602", message(386));
    return;
  }
  put(10, key, 10);
  std::memcpy(partnodepkstr, tail, sizeof tail);
  *resultInd = 0;
  clearError(sqlstate, msgtext);
}
