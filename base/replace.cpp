// replace.cpp: the content replacement core: new content (from a file or a locator) and
// optionally a new comment for an existing object, staged under the change identity (kind
// 'R'); and the thumbnail-change setup of the media UDFs.
#include <cstdio>
#include <cstring>
#include <string>

#include "budf_int.h"

namespace kmx::budf {

// Allocates the two staged-row deletes of a change on the scratchpad's connection and
// prepares them (with or without a BID). 0 or negative with the SQLSTATE written.
int16_t prepareStagedDeletes(SCRATCHPAD* scratch, bool withBid, char* sqlstate, char* msgtext) {
  // The state record must already exist: coreFirstCall has to have returned 0 before this is
  // called.
  CoreState& st = *coreState(scratch);
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  for (USEStatementHandle* h : {&st.hstmtDelBase, &st.hstmtDelAttr}) {
    int32_t rc = _bestAllocStmt(hdbc, h);
    // An allocation that reports success but leaves the handle null still fails, returning -1 so
    // the caller never sees 0.
    if (rc < 0 || !*h) {
      processUseError(rc, hdbc, nullptr, "38617", sqlstate, msgtext);
      return static_cast<int16_t>(rc < 0 ? rc : -1);
    }
  }
  st.identityLen = static_cast<SQLINTEGER>(kIdentityLength);
  // stmts copies the handle values, so it has to come after the allocation loop has filled them.
  const char* tables[] = {st.baseTable, st.attrTable};
  USEStatementHandle stmts[] = {st.hstmtDelBase, st.hstmtDelAttr};
  // Rows left under the change identity are removed before the change stages its own: those this
  // session staged in its unit of work for the same user (their marks share its transaction's),
  // and orphans whose staging transaction has ended; never another user's or another statement's
  // change still under way, whatever identity the handle carries.
  const std::string clearable = stagedSql(KMX_STAGED_CLEARABLE);
  // With no clearable condition, no delete is prepared at all rather than one that could remove
  // rows without that restriction.
  if (clearable.empty()) {
    setNoMark(sqlstate, msgtext);
    return -1;
  }
  for (int i = 0; i < 2; ++i) {
    // With withBid the text reads "DELETE FROM <table> WHERE IDENTITY=? AND BID=? AND
    // <clearable>", and parameter 2 is bound only then.
    const std::string text = format("DELETE FROM %s WHERE IDENTITY=?%s AND %s", tables[i],
                                    withBid ? " AND BID=?" : "", clearable.c_str());
    int32_t rc = _bestPrepare(stmts[i], reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
    if (rc >= 0)
      rc = _bestSetParam(stmts[i], 1, SQL_C_CHAR, SQL_CHAR, 33, 0, st.updateIdentity, &st.identityLen);
    if (rc >= 0 && withBid) rc = _bestSetParam(stmts[i], 2, SQL_C_CHAR, SQL_CHAR, 18, 0, st.bid, &st.bidLen);
    // Returns the negative result of the first failing prepare or bind; a delete prepared before
    // it stays prepared.
    if (rc < 0) {
      processUseError(rc, hdbc, stmts[i], "38702", sqlstate, msgtext);
      return static_cast<int16_t>(rc);
    }
  }
  return 0;
}

// Runs both staged-row deletes for the current update identity; their results are ignored.
void deleteStagedRows(CoreState& st) {
  // The lengths are bound by address and refreshed before each execution; bidLen comes from
  // strlen, so st.bid must be NUL-terminated even when no BID is bound.
  st.identityLen = static_cast<SQLINTEGER>(kIdentityLength);
  st.bidLen = static_cast<SQLINTEGER>(std::strlen(st.bid));
  // A handle that was never allocated is skipped. A failed delete does not stop the change, which
  // goes on to stage its rows anyway.
  if (st.hstmtDelBase) _bestExecute(st.hstmtDelBase);
  if (st.hstmtDelAttr) _bestExecute(st.hstmtDelAttr);
}

// The first-call setup of a change: state record, the handle's staging tables, the three
// statements and the staged-row deletes. The handle must name the statement's database.
int16_t updateFirstCall(SCRATCHPAD* scratch, const DATABASE_INFO* info, const unsigned char* handle,
                        const unsigned char* bid, char* sqlstate, char* msgtext) {
  clearError(sqlstate, msgtext);
  Decoded d;
  // A handle that does not decode gets KMX_RC_BAD_HANDLE, unlike the -1 of a handle naming another
  // database.
  if (decode(reinterpret_cast<const char*>(handle), d) != 0) {
    setError(sqlstate, msgtext, "38610", message(70));
    return KMX_RC_BAD_HANDLE;
  }
  // A null info fails here too, so every later dereference of info is reached only when it is
  // present.
  if (!info || std::strcmp(d.database, info->rqlextServer) != 0 || !currentDatabase(d.database)) {
    setError(sqlstate, msgtext, "38703", message(363));
    return -1;
  }
  // The staging tables are the catalogue's, and the caller must be allowed to change the object.
  MEDIA_TABLES tables;
  // The access check also fills tables with the catalogue's staging names, which coreFirstCall
  // then uses.
  int16_t rc =
      checkHandleAccess(scratch, _bestScratchConnection(scratch), reinterpret_cast<const char*>(handle),
                        KMX_ACCESS_UPDATE, &tables, sqlstate, msgtext);
  if (rc != 0) return rc;
  rc = coreFirstCall(scratch, reinterpret_cast<const unsigned char*>(tables.extenderSchema),
                     reinterpret_cast<const unsigned char*>(tables.extenderName), sqlstate, msgtext);
  if (rc != 0) return rc;
  // Dereferencing is valid only because coreFirstCall returned 0 and so created the state record.
  CoreState& st = *coreState(scratch);
  std::snprintf(st.userid, sizeof st.userid, "%s", info->userid);
  // Without a bid, st.bid keeps what it held, and the deletes are prepared without a BID
  // parameter.
  if (bid) {
    std::snprintf(st.bid, sizeof st.bid, "%s", reinterpret_cast<const char*>(bid));
    st.bidLen = static_cast<SQLINTEGER>(std::strlen(st.bid));
  }
  rc = prepareStagedDeletes(scratch, bid != nullptr, sqlstate, msgtext);
  if (rc != 0) return rc;
  // The partition key is worked out once per statement; updateNormalCall hands it back through pk
  // on each row.
  st.partitionkey = stagingKey(_bestScratchConnection(scratch), st.extenderSchema, st.extenderName);
  return 0;
}

namespace {

// Opens the read-only connection and the comment buffer used to read the stored comment.
int16_t setUpForComment(SCRATCHPAD* scratch, const char* database, char* sqlstate, char* msgtext) {
  CoreState& st = *coreState(scratch);
  // This is a second connection, kept apart from the scratchpad's connection that stages the
  // change.
  int32_t rc = _bestConnect(reinterpret_cast<SQLCHAR*>(const_cast<char*>(database)), 0, &st.hdbcReadOnly);
  if (rc < 0 || !st.hdbcReadOnly) {
    setNoServer(sqlstate, msgtext, database);
    return static_cast<int16_t>(rc < 0 ? rc : -1);
  }
  rc = _bestAllocStmt(st.hdbcReadOnly, &st.hstmtReadOnly);
  if (rc < 0 || !st.hstmtReadOnly) {
    processUseError(rc, st.hdbcReadOnly, nullptr, "38617", sqlstate, msgtext);
    return static_cast<int16_t>(rc < 0 ? rc : -1);
  }
  // keepComment is set only once both the connection and its statement exist.
  st.keepComment = true;
  return 0;
}

// Reads the comment stored with the object of handle; failures are reported and the change
// goes on without it.
void readStoredComment(CoreState& st, const unsigned char* handle, char* sqlstate, char* msgtext) {
  // Reset on every row, so a comment read for an earlier row is never staged with this one.
  st.haveComment = false;
  Decoded d;
  long partition = 0;
  // If the handle does not decode or its partition cannot be found, the row goes on without a
  // comment and nothing is reported.
  if (decode(reinterpret_cast<const char*>(handle), d) != 0 ||
      _bestGetIdentityFromHandle(handle, nullptr, nullptr, &partition, nullptr) != 0)
    return;
  const std::string text =
      format("SELECT REMARKS FROM %s WHERE IDENTITY='%s'  AND BID='%s' AND PARTITION(PK)=%d", d.baseTable,
             literal(d.identity).c_str(), literal(st.bid).c_str(), static_cast<int>(partition));
  // One byte more than the bound length leaves room for the NUL the driver writes after the data.
  std::string buf(kLongVarcharMax + 1, '\0');
  SQLINTEGER len = 0;
  USEStatementHandle h = st.hstmtReadOnly;
  int32_t rc = _bestPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc >= 0) rc = _bestBindCol(h, 1, SQL_C_CHAR, &buf[0], static_cast<SQLINTEGER>(kLongVarcharMax), &len);
  if (rc < 0) {
    processUseError(rc, st.hdbcReadOnly, h, "38620", sqlstate, msgtext);
  } else if ((rc = _bestExecute(h)) < 0) {
    processUseError(rc, st.hdbcReadOnly, h, "38624", sqlstate, msgtext);
  } else if ((rc = _bestFetch(h)) != 0) {
    processUseError(rc, st.hdbcReadOnly, h, "38626", sqlstate, msgtext);
  } else if (len >= 0) {
    st.comment.assign(buf.data(), static_cast<size_t>(len < static_cast<SQLINTEGER>(kLongVarcharMax)
                                                          ? len
                                                          : static_cast<SQLINTEGER>(kLongVarcharMax)));
    st.haveComment = true;
  }
  // Unbinding and closing on every path, failures included, lets the next row prepare the
  // statement again.
  _bestFreeStmt(h, SQL_UNBIND);
  _bestFreeStmt(h, SQL_CLOSE);
}

// The per-row part of a change, run after the first-call setup on every row.
int16_t updateNormalCall(SCRATCHPAD* scratch, const unsigned char* handle, const unsigned char* bid,
                         const sqludf_locator* locator, const sqludf_lvarchar* fileName,
                         const sqludf_lvarchar* remarks, char storage, unsigned char* newHandle,
                         unsigned char* newIdentity, long* pk, char* sqlstate, char* msgtext, bool resolved) {
  CoreState& st = *coreState(scratch);
  // pk is written before any check, so the caller gets the key even for a row that fails.
  if (pk) *pk = st.partitionkey;
  Decoded d;
  // The handle must name the same extender schema and name the first call set up, so a later row
  // naming another extender's object is refused.
  if (decode(reinterpret_cast<const char*>(handle), d) != 0 || !currentDatabase(d.database) ||
      std::strcmp(d.extender, st.extenderName) != 0 || std::strcmp(d.schema, st.extenderSchema) != 0) {
    setError(sqlstate, msgtext, "38610", message(70));
    return KMX_RC_BAD_HANDLE;
  }
  // Every row's object: its table and column (kept for the statement).
  int16_t access =
      checkHandleAccess(scratch, _bestScratchConnection(scratch), reinterpret_cast<const char*>(handle),
                        KMX_ACCESS_UPDATE, nullptr, sqlstate, msgtext);
  if (access != 0) return access;
  unsigned char work[kHandleSize];
  // The keep-comment marker is compared by address, not by content.
  const bool keep = remarks == KMX_KEEP_COMMENT;
  // Keeping the comment builds a content handle; otherwise a replace handle. Either way the new
  // identity goes into st.identity.
  int16_t rc = keep ? _bestBuildHandleForContent(handle, work, reinterpret_cast<unsigned char*>(st.identity))
                    : _bestBuildHandleForReplace(handle, work, reinterpret_cast<unsigned char*>(st.identity));
  if (rc != 0) {
    setError(sqlstate, msgtext, "38610", message(70));
    return rc;
  }
  // The stored comment is read through the original handle before anything under the new identity
  // is staged.
  if (keep) readStoredComment(st, handle, sqlstate, msgtext);
  // Copying into updateIdentity aims the bound deletes at the new identity, so leftovers under it
  // go before the new rows are staged.
  std::memcpy(st.updateIdentity, st.identity, sizeof st.updateIdentity);
  if (bid) std::snprintf(st.bid, sizeof st.bid, "%s", reinterpret_cast<const char*>(bid));
  deleteStagedRows(st);
  std::string comment;
  const std::string* commentPtr = nullptr;
  // commentPtr stays null, and no comment is staged, in two cases: the comment is kept but none
  // could be read, or remarks is null.
  if (keep) {
    if (st.haveComment) {
      comment = st.comment;
      commentPtr = &comment;
    }
  } else if (remarks) {
    comment = lvarcharText(remarks);
    commentPtr = &comment;
  }
  const unsigned char* extender = reinterpret_cast<const unsigned char*>(d.extender);
  // A result of 1 means "not handled". For a locator stored inline, the work-file path is tried
  // first, and a 1 from it falls back to insertFromLocator.
  rc = 1;
  if (locator && storage == 'I')
    rc = insertThroughWorkFile(extender, scratch, work, locator, commentPtr, sqlstate, msgtext);
  if (rc == 1) {
    rc = locator ? insertFromLocator(extender, scratch, work, locator, fileName, commentPtr, storage,
                                     sqlstate, msgtext)
                 : insertFromFile(extender, scratch, work, fileName, commentPtr, storage, sqlstate, msgtext,
                                  resolved);
  }
  // Only a negative result fails; the output buffers are left untouched then.
  if (rc < 0) return rc;
  if (newHandle) std::memcpy(newHandle, work, kHandleSize);
  if (newIdentity) {
    // newIdentity needs kIdentityLength + 1 bytes for the NUL.
    std::memcpy(newIdentity, st.identity, kIdentityLength);
    newIdentity[kIdentityLength] = '\0';
  }
  return 0;
}

int16_t contentEntry(SCRATCHPAD* scratch, const sqludf_call_type* pCallType, const DATABASE_INFO* info,
                     const unsigned char* handle, const unsigned char* bid, const sqludf_locator* locator,
                     const sqludf_lvarchar* fileName, const sqludf_lvarchar* remarks,
                     const char* pStorageType, unsigned char* newHandle, unsigned char* newIdentity, long* pk,
                     char* sqlstate, char* msgtext, bool resolved = false) {
  // Null storage or call-type pointers default to inline storage and a normal call.
  const char storage = pStorageType ? *pStorageType : 'I';
  const sqludf_call_type call = pCallType ? *pCallType : SQLUDF_NORMAL_CALL;
  if (locator && storage == 'I')
    debugLog(format("ImportFromBLOB: StoreAsBLOB: calltype=%d\n", static_cast<int>(call)));
  // The final call only frees the state and reports success.
  if (call == SQLUDF_FINAL_CALL) {
    _freeAPI(scratch);
    return 0;
  }
  if (!locator) clearError(sqlstate, msgtext);
  // The storage type is checked before any connection or state is set up.
  if (storage != 'I' && storage != 'X') {
    setError(sqlstate, msgtext, "38610", message(70));
    return KMX_RC_BAD_HANDLE;
  }
  int16_t rc = 0;
  // Setup runs again when no state is left, for example after an earlier row's failure freed it
  // below.
  if (call == SQLUDF_FIRST_CALL || !coreState(scratch)) {
    rc = updateFirstCall(scratch, info, handle, bid, sqlstate, msgtext);
    if (rc == 0 && remarks == KMX_KEEP_COMMENT) {
      Decoded d;
      // The decode result is not checked here because updateFirstCall has just decoded the same
      // handle successfully.
      decode(reinterpret_cast<const char*>(handle), d);
      rc = setUpForComment(scratch, d.database, sqlstate, msgtext);
    }
  }
  if (rc == 0)
    rc = updateNormalCall(scratch, handle, bid, locator, fileName, remarks, storage, newHandle, newIdentity,
                          pk, sqlstate, msgtext, resolved);
  // Any failure frees the state, so the next row starts with a fresh first-call setup.
  if (rc != 0) _freeAPI(scratch);
  return rc;
}

}  // namespace
}  // namespace kmx::budf

using namespace kmx::budf;

// An exception escaping the core turns into 38601 and KMX_RC_NO_MEMORY instead of leaving the
// entry point.
extern "C" KMX_API int16_t _bestContentFromFile(SCRATCHPAD* pScratch, const sqludf_call_type* pCallType,
                                                const DATABASE_INFO* pDataBase_Info,
                                                const unsigned char* pHandle, const unsigned char* pBID,
                                                const sqludf_lvarchar* pFilename,
                                                const sqludf_lvarchar* pRemarks, const char* pStorageType,
                                                unsigned char* pNewHandle, unsigned char* pNewIdentity,
                                                long* pPK, unsigned char* /*pAttrTable*/, char* sqlstate,
                                                char* msgtext) noexcept {
  int16_t rc = -1;
  if (kmx::guard([&] {
        rc = contentEntry(pScratch, pCallType, pDataBase_Info, pHandle, pBID, nullptr, pFilename, pRemarks,
                          pStorageType, pNewHandle, pNewIdentity, pPK, sqlstate, msgtext);
      }) != 0) {
    setError(sqlstate, msgtext, "38601", message(9));
    return KMX_RC_NO_MEMORY;
  }
  return rc;
}

extern "C" KMX_API int16_t _bestContentFromResolvedFile(
    SCRATCHPAD* pScratch, const sqludf_call_type* pCallType, const DATABASE_INFO* pDataBase_Info,
    const unsigned char* pHandle, const unsigned char* pBID, const sqludf_lvarchar* pPath,
    const sqludf_lvarchar* pRemarks, const char* pStorageType, unsigned char* pNewHandle,
    unsigned char* pNewIdentity, long* pPK, unsigned char* /*pAttrTable*/, char* sqlstate,
    char* msgtext) noexcept {
  int16_t rc = -1;
  if (kmx::guard([&] {
        // A path outside the extender's directories is refused before anything is staged (a
        // handle that does not decode is reported by the core).
        Decoded d;
        // The path check is skipped on the final call and for a null or undecodable handle. In
        // those cases contentEntry handles or reports the call.
        if (pCallType && *pCallType != SQLUDF_FINAL_CALL && pHandle &&
            decode(reinterpret_cast<const char*>(pHandle), d) == 0 &&
            !systemFile(reinterpret_cast<const unsigned char*>(d.extender), lvarcharText(pPath))) {
          setError(sqlstate, msgtext, "38686", message(109));
          // The state is freed here just as contentEntry frees it on a failure, so the next row
          // sets up again.
          _freeAPI(pScratch);
          rc = KMX_RC_IMPORT_UNRESOLVED;
          return;
        }
        rc = contentEntry(pScratch, pCallType, pDataBase_Info, pHandle, pBID, nullptr, pPath, pRemarks,
                          pStorageType, pNewHandle, pNewIdentity, pPK, sqlstate, msgtext, true);
      }) != 0) {
    setError(sqlstate, msgtext, "38601", message(9));
    return KMX_RC_NO_MEMORY;
  }
  return rc;
}

// The locator entry passes the file name along too; contentEntry decides by storage type how the
// locator's data is stored.
extern "C" KMX_API int16_t _bestContentFromBLOBLocator(
    SCRATCHPAD* pScratch, const sqludf_call_type* pCallType, const DATABASE_INFO* pDataBase_Info,
    const unsigned char* pHandle, const unsigned char* pBID, const sqludf_locator* pLocator,
    const sqludf_lvarchar* pFilename, const sqludf_lvarchar* pRemarks, const char* pStorageType,
    unsigned char* pNewHandle, unsigned char* pNewIdentity, long* pPK, unsigned char* /*pAttrTable*/,
    char* sqlstate, char* msgtext) noexcept {
  int16_t rc = -1;
  if (kmx::guard([&] {
        rc = contentEntry(pScratch, pCallType, pDataBase_Info, pHandle, pBID, pLocator, pFilename, pRemarks,
                          pStorageType, pNewHandle, pNewIdentity, pPK, sqlstate, msgtext);
      }) != 0) {
    setError(sqlstate, msgtext, "38601", message(9));
    return KMX_RC_NO_MEMORY;
  }
  return rc;
}

// Works on the caller's connection and statement, with no scratchpad, which is why
// checkHandleAccess gets nullptr for it.
extern "C" KMX_API int16_t _bestInitUpdate(USESessionHandle hdbc, USEStatementHandle hstmt,
                                           const unsigned char* handle, const unsigned char* bid,
                                           unsigned char* updateHandle, unsigned char* updateIdentity,
                                           long* pk, char unsigned* baseTableName, char* sqlstate,
                                           char* msgtext) noexcept {
  int16_t result = 0;
  if (kmx::guard([&] {
        // pk is zeroed before any check and is never set to anything else here.
        if (pk) *pk = 0;
        Decoded d;
        long partition = 0;
        // All three must succeed: the thumbnail handle and identity are built first, then the
        // handle is decoded and its partition found.
        if (_bestBuildHandleForThumbnail(handle, updateHandle, updateIdentity) != 0 ||
            decode(reinterpret_cast<const char*>(handle), d) != 0 ||
            _bestGetIdentityFromHandle(handle, nullptr, nullptr, &partition, nullptr) != 0) {
          setError(sqlstate, msgtext, "38610", message(70));
          result = KMX_RC_BAD_HANDLE;
          return;
        }
        MEDIA_TABLES tables;
        result = checkHandleAccess(nullptr, hdbc, reinterpret_cast<const char*>(handle), KMX_ACCESS_UPDATE,
                                   &tables, sqlstate, msgtext);
        if (result != 0) return;
        // A null updateIdentity gives an empty identity literal in the delete.
        const char* thumbIdentity = updateIdentity ? reinterpret_cast<const char*>(updateIdentity) : "";
        // A thumbnail left under the change identity goes before the new one is staged: one this
        // session staged in its unit of work, or an orphan, never another statement's under way.
        const std::string clearable = stagedSql(KMX_STAGED_CLEARABLE);
        if (clearable.empty()) {
          setNoMark(sqlstate, msgtext);
          result = -1;
          return;
        }
        // Without a bid, kBid stands in. Both values go through literal before being put into the
        // text, and the partition limits the delete to the handle's partition.
        const std::string text = format(
            "DELETE FROM %s WHERE IDENTITY='%s' AND BID='%s' AND PARTITION(PK)=%d AND %s", tables.attrStaging,
            literal(thumbIdentity).c_str(), literal(bid ? reinterpret_cast<const char*>(bid) : kBid).c_str(),
            static_cast<int>(partition), clearable.c_str());
        // The delete's result is not checked, so a failed cleanup does not stop the thumbnail
        // change.
        _bestExecDirect(hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
        // At most 27 characters and a NUL are written, so a longer staging name is truncated.
        if (baseTableName)
          std::snprintf(reinterpret_cast<char*>(baseTableName), 28, "%s", tables.baseStaging);
      }) != 0)
    return KMX_RC_NO_MEMORY;
  // 0, or the non-zero result of the access check or the mark lookup.
  return result;
}
