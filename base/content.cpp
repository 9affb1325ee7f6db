// content.cpp: the content UDFs: the whole content or a byte range as a new locator
// (Content(handle), Content(handle, offset, size)) and a copy written to a server file
// (Content(handle, file, overwrite)); and CopyFile2File, which copies a stored file.
//
// Divided into: reading stored content; the locator entries; the export entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fd.h"
#include "getters_int.h"
#include "kmxbcmn.h"
#include "userfile.h"
#include "write_failure.h"

namespace kmx::budf {
namespace {

// Bytes moved per read or substring call, and the size of the blob buffer they go into.
constexpr SQLINTEGER kTransfer = 16384;
// Block size of the read and write loop in CopyFile2File.
constexpr size_t kCopyBlock = 4096;
constexpr size_t kExportResult = 250;  // the VARCHAR(250) result of the export

// Resolves a stored file name: as an import file of extender (a name found along the import
// list), else as a file the system wrote into a store directory (a full path inside the store
// list). The full path, or empty with SQLSTATE and message written.
std::string resolveStored(const char* extender, const std::string& stored, char* sqlstate, char* msgtext) {
  const std::string path = storedPath(extender, stored);
  // blobNormalCall recognises this SQLSTATE and reports the failure as 38690 instead.
  if (path.empty()) setError(sqlstate, msgtext, "38686", catalogue(109, KMX0109E_msg));
  return path;
}

// ---- the locator entries ----------------------------------------------------------------

int16_t blobFirstCall(SCRATCHPAD* scratch, const char* handle, char* sqlstate, char* msgtext) {
  // Sets up the getter state and sizes the transfer buffer. The 2000-byte file name buffer matches
  // the bind in blobNormalCall. It then prepares the row query against the base table.
  int16_t rc = initUdf(scratch, handle, 1, sqlstate, msgtext);
  if (rc != 0) return rc;
  GetterState& st = *getterState(scratch);
  st.blob.assign(static_cast<size_t>(kTransfer), '\0');
  st.fileName.assign(2000, '\0');
  return prepareRowQuery(
      scratch,
      format("SELECT CONTENT, FILENAME FROM %s WHERE IDENTITY=? AND BID=? AND PARTITION(PK)=? FOR "
             "FETCH ONLY",
             st.baseTable),
      SQL_VARCHAR, 250, true, sqlstate, msgtext);
}

// Frees the fetched locator on the server (and drops the locator statement otherwise).
int16_t freeLocator(SCRATCHPAD* scratch, GetterState& st, char* sqlstate, char* msgtext) {
  // No statement means no locator is held, so there is nothing to free.
  if (!st.hstmtBLOB) return 0;
  SQLINTEGER ind = 4;
  int32_t rc = _bestSetParam(st.hstmtBLOB, 1, SQL_C_BLOB_LOCATOR, SQL_BLOB_LOCATOR, 4, 0, &st.locator, &ind);
  if (rc >= 0)
    rc = _bestExecDirect(st.hstmtBLOB, reinterpret_cast<SQLCHAR*>(const_cast<char*>("FREE LOCATOR ?")),
                         SQL_NTS);
  // On failure the locator and its statement are kept and the error code is returned.
  if (rc < 0) {
    processUseError(rc, _bestScratchConnection(scratch), st.hstmtBLOB, "38629", sqlstate, msgtext);
    return static_cast<int16_t>(rc);
  }
  // After a successful free the statement is dropped, so the next row allocates a new one.
  st.locator = 0;
  _bestFreeStmt(st.hstmtBLOB, SQL_RESET_PARAMS);
  _bestFreeStmt(st.hstmtBLOB, SQL_DROP);
  st.hstmtBLOB = nullptr;
  return 0;
}

// One row: fetch CONTENT and FILENAME, then copy the requested range into a new locator.
int16_t blobNormalCall(SCRATCHPAD* scratch, const char* handle, int64_t offset, int64_t size,
                       sqludf_locator* out, sqludf_nullind* resultInd, char* sqlstate, char* msgtext) {
  GetterState& st = *getterState(scratch);
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  // A handle the state rejects fails with KMX_RC_BAD_HANDLE before any query runs.
  if (checkHandle(scratch, handle, sqlstate, msgtext) != 0) return KMX_RC_BAD_HANDLE;
  setUpParams(st, handle, kBid);
  int32_t rc = _bestExecute(st.hstmt);
  if (rc < 0) {
    processUseError(rc, hdbc, st.hstmt, "38624", sqlstate, msgtext);
    return static_cast<int16_t>(rc);
  }
  // Column 1 is bound as a locator and column 2 into fileName, whose length shows whether the
  // content lives in a file.
  rc = _bestBindCol(st.hstmt, 1, SQL_C_BLOB_LOCATOR, &st.locator, 4, &st.locatorLen);
  if (rc >= 0) rc = _bestBindCol(st.hstmt, 2, SQL_C_CHAR, &st.fileName[0], 2000, &st.fileNameLen);
  if (rc < 0) {
    processUseError(rc, hdbc, st.hstmt, "38620", sqlstate, msgtext);
    return static_cast<int16_t>(rc);
  }
  // Closes the cursor and unbinds on every path after the fetch, so the prepared statement can run
  // again for the next row.
  auto closeRow = [&] {
    _bestFreeStmt(st.hstmt, SQL_CLOSE);
    _bestFreeStmt(st.hstmt, SQL_UNBIND);
  };
  rc = _bestFetch(st.hstmt);
  if (rc < 0) {
    processUseError(rc, hdbc, st.hstmt, "38626", sqlstate, msgtext);
    closeRow();
    return static_cast<int16_t>(rc);
  }
  // No row, or both columns null, returns success with the result indicator left as the caller set
  // it. blobEntry sets it to -1, so the result is NULL.
  if (rc == 100 || (st.locatorLen == SQL_NULL_DATA && st.fileNameLen == SQL_NULL_DATA)) {
    st.locator = 0;
    closeRow();
    return 0;
  }
  // A non-null FILENAME means the bytes are read from the stored file; otherwise they come from
  // the CONTENT locator.
  const bool external = st.fileNameLen != SQL_NULL_DATA;
  if (!external) st.fileNameLen = 0;
  int64_t length = 0;
  kmx::os::Fd file;
  int16_t result = 0;
  if (external) {
    const std::string path =
        resolveStored(st.extenderName, std::string(st.fileName.c_str()), sqlstate, msgtext);
    struct stat sb;
    if (path.empty()) {
      // The resolution failure is reported as unreadable content: 38690 with message 76.
      if (std::strcmp(sqlstate, "38686") == 0) setError(sqlstate, msgtext, "38690", message(76));
      result = -1;
    } else if (!(file = kmx::os::Fd(kmx::os::openRegularFile(path, O_RDONLY))).valid() ||
               ::fstat(file.get(), &sb) != 0) {
      setError(sqlstate, msgtext, "38690", message(76));
      result = -1;
    } else {
      length = static_cast<int64_t>(sb.st_size);
    }
  } else {
    // The locator statement is allocated once and reused until freeLocator drops it.
    if (!st.hstmtBLOB && (rc = _bestAllocStmt(hdbc, &st.hstmtBLOB)) < 0) {
      processUseError(rc, hdbc, nullptr, "38617", sqlstate, msgtext);
      st.hstmtBLOB = nullptr;
      result = static_cast<int16_t>(rc);
    } else {
      SQLINTEGER len = 0, ind = 0;
      rc = _bestGetLength(st.hstmtBLOB, SQL_C_BLOB_LOCATOR, st.locator, &len, &ind);
      if (rc < 0) {
        processUseError(rc, hdbc, st.hstmtBLOB, "38628", sqlstate, msgtext);
        result = static_cast<int16_t>(rc);
      }
      length = len;
    }
  }
  if (result == 0) {
    // Offsets are 1-based and size 0 means to the end. With length 100, offset 1 and size 0 read
    // bytes 1 to 100. Offset 90 and size 20 shrink to size 11, bytes 90 to 100. Offset 101 leaves
    // size 0 and an empty result. Offset 102 fails with 38654.
    if (size == 0) size = length;
    if (offset > length) {
      setError(sqlstate, msgtext, "38654", message(81));
      result = -1;
    } else if (offset + size > length + 1) {
      size = length - offset + 1;
    }
  }
  // The file is positioned at offset - 1 because file offsets start at 0.
  if (result == 0 && external && ::lseek(file.get(), static_cast<off_t>(offset - 1), SEEK_SET) < 0) {
    setError(sqlstate, msgtext, "38690", message(76));
    result = -1;
  }
  // The new locator is created through target, which starts as the caller's result pointer.
  sqludf_locator* target = out;
  if (result == 0) {
    int32_t r = sqludf_create_locator(SQLUDF_LOCATOR_BLOB, &target);
    if (r != 0) {
      setError(sqlstate, msgtext, "38701", format("sqludf_create_locator() rc=%ld", static_cast<long>(r)));
      result = -1;
    }
  }
  // Copies in chunks of at most kTransfer bytes, so a size of 40000 goes as 16384, 16384 and 7232.
  for (int64_t at = offset; result == 0 && at < offset + size;) {
    const SQLINTEGER chunk =
        static_cast<SQLINTEGER>(offset + size - at < kTransfer ? offset + size - at : kTransfer);
    SQLINTEGER got = 0;
    if (external) {
      const ssize_t n = ::read(file.get(), &st.blob[0], static_cast<size_t>(chunk));
      // A short read, such as from a file that shrank after fstat, stops the copy with code
      // -10003.
      if (n != chunk) {
        setError(sqlstate, msgtext, "38603", message(77));
        result = -10003;
        break;
      }
      got = chunk;
    } else {
      SQLINTEGER ind = 0;
      rc = _bestGetSubString(st.hstmtBLOB, SQL_C_BLOB_LOCATOR, st.locator, static_cast<SQLINTEGER>(at), chunk,
                             SQL_C_BINARY, &st.blob[0], kTransfer, &got, &ind);
      // A substring shorter than requested counts as a failure even when the call itself
      // succeeded.
      if (rc < 0 || got != chunk) {
        processUseError(rc < 0 ? rc : -1, hdbc, st.hstmtBLOB, "38629", sqlstate, msgtext);
        result = static_cast<int16_t>(rc < 0 ? rc : -1);
        break;
      }
    }
    int64_t appended = 0;
    int32_t r = sqludf_append(target, reinterpret_cast<unsigned char*>(&st.blob[0]), got, &appended);
    // Every chunk must be appended whole.
    if (r != 0 || appended != got) {
      setError(sqlstate, msgtext, "38701", format("sqludf_append() rc=%ld", static_cast<long>(r)));
      result = -1;
      break;
    }
    at += got;
  }
  // The fetched locator is freed on every path that read from the database, and its error is kept
  // only when nothing failed before.
  if (!external) {
    int16_t f = freeLocator(scratch, st, sqlstate, msgtext);
    if (result == 0) result = f;
  }
  closeRow();
  // Only a complete copy makes the result non-NULL.
  if (result == 0) *resultInd = 0;
  return result;
}

// Shared by the whole and the partial entries; partial false reads everything from offset 1.
void blobEntry(const char* handle, int64_t offset, int64_t size, bool partial, sqludf_locator* result,
               sqludf_nullind* resultInd, char* sqlstate, const char* fname, const char* fspecname,
               char* msgtext, SCRATCHPAD* scratch, sqludf_call_type call) {
  traceEntry(scratch, 8, handle, fname, fspecname, call);
  *resultInd = -1;
  // Each call starts with a NULL result and a cleared error, so every early exit below returns
  // NULL.
  clearError(sqlstate, msgtext);
  // The final call only releases the state.
  if (call == SQLUDF_FINAL_CALL) {
    freeUdf(scratch);
  } else if (partial && (offset < 1 || size <= 0)) {
    setError(sqlstate, msgtext, "38654", message(81));
    freeUdf(scratch);
  } else if ((call == SQLUDF_FIRST_CALL || !getterState(scratch)) &&
             blobFirstCall(scratch, handle, sqlstate, msgtext) != 0) {
    // released by the first call
  } else if (blobNormalCall(scratch, handle, partial ? offset : 1, partial ? size : 0, result, resultInd,
                            sqlstate, msgtext) != 0) {
    *resultInd = -1;
    // A failed row releases the state; a later call that finds no getter state prepares again
    // through blobFirstCall.
    freeUdf(scratch);
  }
  traceExit(8, sqlstate, msgtext);
}

// ---- the export entry -------------------------------------------------------------------

int16_t exportFirstCall(SCRATCHPAD* scratch, const char* handle, char* sqlstate, char* msgtext) {
  // The same set-up as blobFirstCall, without a transfer buffer. The 1000-byte name buffer matches
  // the bind in exportNormalCall, and the query takes only rows whose VALIDFLAG is 'Y'.
  int16_t rc = initUdf(scratch, handle, 0, sqlstate, msgtext);
  if (rc != 0) return rc;
  GetterState& st = *getterState(scratch);
  st.fileName.assign(1000, '\0');
  return prepareRowQuery(
      scratch,
      format("SELECT FILENAME, CONTENT FROM %s WHERE IDENTITY=? AND BID=? AND VALIDFLAG='Y' AND "
             "PARTITION(PK)=? FOR FETCH ONLY",
             st.baseTable),
      SQL_VARCHAR, 33, true, sqlstate, msgtext);
}

int16_t exportNormalCall(SCRATCHPAD* scratch, const char* handle, const sqludf_lvarchar* target,
                         const int32_t* overwrite, char* result, sqludf_nullind* resultInd, char* sqlstate,
                         char* msgtext) {
  GetterState& st = *getterState(scratch);
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  if (checkHandle(scratch, handle, sqlstate, msgtext) != 0) return KMX_RC_BAD_HANDLE;
  setUpParams(st, handle, kBid);
  // Overwrite is the default; it becomes create below when the target does not exist yet.
  st.fileOption = SQL_FILE_OVERWRITE;
  const std::string name = lvarcharText(target);
  // An empty or NULL target, or one with an embedded NUL that would cut the path short, is refused
  // as unresolved.
  if (name.empty() || name.find('\0') != std::string::npos) {
    setError(sqlstate, msgtext, "38688", catalogue(110, KMX0110E_msg));
    return KMX_RC_EXPORT_UNRESOLVED;
  }
  // The resolver allocates the full target path, or fills in the SQLSTATE and message itself and
  // returns nonzero.
  unsigned char* real = nullptr;
  int16_t rc =
      _bestResolveExportFile(reinterpret_cast<const unsigned char*>(st.extenderName),
                             reinterpret_cast<const unsigned char*>(name.c_str()), &real, sqlstate, msgtext);
  if (rc != 0) return rc;
  const std::string path(reinterpret_cast<char*>(real));
  std::free(real);  // malloc()ed by the resolver
  if (path.size() > kExportResult) {
    // The result could not name the file written: refuse before writing anything.
    setError(sqlstate, msgtext, "38688", catalogue(110, KMX0110E_msg));
    return KMX_RC_EXPORT_UNRESOLVED;
  }
  struct stat sb;
  const bool exists = ::lstat(path.c_str(), &sb) == 0;
  // An existing target with overwrite given as 0 gives warning 01H01 and success, but no file is
  // written and the result stays NULL. A NULL overwrite allows overwriting.
  if (exists && overwrite && *overwrite == 0) {
    setError(sqlstate, msgtext, "01H01", catalogue(211, KMX0211W_msg, nullptr, nullptr, true));
    return 0;
  }
  if (!exists) st.fileOption = SQL_FILE_CREATE;
  // The path is passed by buffer and length to the file binding of column 2 below.
  std::snprintf(st.outputfile, sizeof st.outputfile, "%s", path.c_str());
  st.outputfileLen = static_cast<SQLSMALLINT>(path.size());
  int32_t r = _bestExecute(st.hstmt);
  if (r < 0) {
    processUseError(r, hdbc, st.hstmt, "38625", sqlstate, msgtext);
    return static_cast<int16_t>(r);
  }
  r = _bestBindCol(st.hstmt, 1, SQL_C_CHAR, &st.fileName[0], 1000, &st.fileNameLen);
  if (r < 0) {
    processUseError(r, hdbc, st.hstmt, "38620", sqlstate, msgtext);
    return static_cast<int16_t>(r);
  }
  // Column 2 is bound to the file, so the fetch itself writes CONTENT into path with the chosen
  // create or overwrite option.
  r = _bestBindFileToCol(st.hstmt, 2, reinterpret_cast<SQLCHAR*>(st.outputfile), &st.outputfileLen,
                         &st.fileOption, 255, &st.contentLen, &st.bindfileIndicator);
  if (r < 0) {
    processUseError(r, hdbc, st.hstmt, "38621", sqlstate, msgtext);
    return static_cast<int16_t>(r);
  }
  r = _bestFetch(st.hstmt);
  auto closeRow = [&] {
    _bestFreeStmt(st.hstmt, SQL_CLOSE);
    _bestFreeStmt(st.hstmt, SQL_UNBIND);
  };
  // No row means there is no valid content under the handle: 38678 with message 89.
  if (r == 100) {
    closeRow();
    setError(sqlstate, msgtext, "38678", message(89));
    return -1;
  }
  // Any other nonzero code, warnings included, fails the export.
  if (r != 0) {
    processUseError(r, hdbc, st.hstmt, "38626", sqlstate, msgtext);
    closeRow();
    return static_cast<int16_t>(r < 0 ? r : -1);
  }
  closeRow();
  // A non-null FILENAME means the content lives in a stored file, which is copied over the target
  // instead; the copy's SQLSTATE and message are passed on.
  if (st.fileNameLen != SQL_NULL_DATA) {
    const std::string stored(st.fileName.c_str());
    char state[6] = {0};
    char text[SQLUDF_MSGTEXT_LEN + 1] = {0};
    if (CopyFile2File(reinterpret_cast<const unsigned char*>(st.extenderName),
                      reinterpret_cast<const unsigned char*>(stored.c_str()),
                      reinterpret_cast<const unsigned char*>(path.c_str()), state, text) != 0) {
      setError(sqlstate, msgtext, state, text);
      return -1;
    }
  }
  // The path was checked against kExportResult above, and it is returned with its terminator.
  std::memcpy(result, path.c_str(), path.size() + 1);
  *resultInd = 0;
  return 0;
}

}  // namespace
}  // namespace kmx::budf

using namespace kmx::budf;

// Copies the stored file named stored, resolved for extender, to target. It returns 0 on success
// and -1 with an SQLSTATE and message otherwise. Anything thrown inside guard gives 38601 with
// message 9.
extern "C" KMX_API int16_t CopyFile2File(const unsigned char* extender, const unsigned char* stored,
                                         const unsigned char* target, char* sqlstate,
                                         char* msgtext) noexcept {
  int16_t result = -1;
  if (kmx::guard([&] {
        const std::string source = resolveStored(reinterpret_cast<const char*>(extender),
                                                 reinterpret_cast<const char*>(stored), sqlstate, msgtext);
        if (source.empty()) return;
        const std::string to(reinterpret_cast<const char*>(target));
        // A target that is the resolved source itself needs no copy.
        if (source == to) {
          result = 0;
          return;
        }
        kmx::os::Fd in(kmx::os::openRegularFile(source, O_RDONLY));
        if (!in.valid()) {
          setError(sqlstate, msgtext, "38694", message(77));
          return;
        }
        struct stat before {};
        // Whether the target existed is checked before the truncating open, so a failure removes
        // only a file this call created.
        const bool existed = ::lstat(to.c_str(), &before) == 0;
        // New files get mode 0660, subject to the umask.
        kmx::os::Fd out(kmx::os::openRegularFile(to, O_WRONLY | O_CREAT | O_TRUNC, 0660));
        if (!out.valid()) {
          setError(sqlstate, msgtext, "38692", message(114));
          return;
        }
        // A copy that could not be written whole goes again when this call made it, and with it
        // the room it took.
        auto failed = [&] {
          // The descriptor is closed before the unlink.
          out = kmx::os::Fd();
          if (!existed) ::unlink(to.c_str());
        };
        char buf[kCopyBlock];
        for (;;) {
          const ssize_t n = ::read(in.get(), buf, sizeof buf);
          if (n < 0) {
            setError(sqlstate, msgtext, "38650", message(77));
            failed();
            return;
          }
          if (n == 0) break;
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
            // An interrupted write is retried. A write of zero bytes sets no errno, so it is
            // reported as ENOSPC.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
              setError(sqlstate, msgtext, "38604",
                       kmx::writefailure::text(w < 0 ? errno : ENOSPC, "file", to));
              failed();
              return;
            }
            // Partial writes continue from where they stopped until the whole block is out.
            done += w;
          }
        }
        result = 0;
      }) != 0)
    setError(sqlstate, msgtext, "38601", message(9));
  return result;
}

// Reads the whole content: offset 1, size 0 and no range check.
extern "C" KMX_API void _BESTGETBLOB(const char* handle, sqludf_locator* result,
                                     const sqludf_nullind* /*handleInd*/, sqludf_nullind* resultInd,
                                     char* sqlstate, const char* fname, const char* fspecname, char* msgtext,
                                     SCRATCHPAD* scratch, const sqludf_call_type* calltype) noexcept {
  // Any failure escaping blobEntry leaves a NULL result with 38601 and message 9.
  if (kmx::guard([&] {
        blobEntry(handle, 1, 0, false, result, resultInd, sqlstate, fname, fspecname, msgtext, scratch,
                  *calltype);
      }) != 0) {
    *resultInd = -1;
    setError(sqlstate, msgtext, "38601", message(9));
  }
}

// The range arguments widen from 32 to 64 bits; their null indicators are not read, so offset and
// size are used as given.
extern "C" KMX_API void _BESTGETPARTIALBLOB(const char* handle, const int32_t* offset, const int32_t* size,
                                            sqludf_locator* result, const sqludf_nullind* /*handleInd*/,
                                            const sqludf_nullind* /*offsetInd*/,
                                            const sqludf_nullind* /*sizeInd*/, sqludf_nullind* resultInd,
                                            char* sqlstate, const char* fname, const char* fspecname,
                                            char* msgtext, SCRATCHPAD* scratch,
                                            const sqludf_call_type* calltype) noexcept {
  if (kmx::guard([&] {
        blobEntry(handle, *offset, *size, true, result, resultInd, sqlstate, fname, fspecname, msgtext,
                  scratch, *calltype);
      }) != 0) {
    *resultInd = -1;
    setError(sqlstate, msgtext, "38601", message(9));
  }
}

// Trace function 6, with the same call protocol as the content entries. The final call frees the
// state, a first call or one that finds no state prepares first, and a failed preparation skips
// the row.
extern "C" KMX_API void _BESTEXPORTBLOB2FILE(
    const char* handle, const sqludf_lvarchar* target, const int32_t* overwrite, char* result,
    const sqludf_nullind* /*handleInd*/, const sqludf_nullind* targetInd, const sqludf_nullind* overwriteInd,
    sqludf_nullind* resultInd, char* sqlstate, const char* fname, const char* fspecname, char* msgtext,
    SCRATCHPAD* scratch, const sqludf_call_type* calltype) noexcept {
  if (kmx::guard([&] {
        traceEntry(scratch, 6, handle, fname, fspecname, *calltype);
        clearError(sqlstate, msgtext);
        *resultInd = -1;
        if (*calltype == SQLUDF_FINAL_CALL) {
          freeUdf(scratch);
        } else if ((*calltype != SQLUDF_FIRST_CALL && getterState(scratch)) ||
                   exportFirstCall(scratch, handle, sqlstate, msgtext) == 0) {
          // NULL arguments reach exportNormalCall as null pointers: a NULL target is refused, and
          // a NULL overwrite allows overwriting.
          const sqludf_lvarchar* t = targetInd && *targetInd < 0 ? nullptr : target;
          const int32_t* o = overwriteInd && *overwriteInd < 0 ? nullptr : overwrite;
          exportNormalCall(scratch, handle, t, o, result, resultInd, sqlstate, msgtext);
        }
        traceExit(6, sqlstate, msgtext);
      }) != 0) {
    *resultInd = -1;
    setError(sqlstate, msgtext, "38601", message(9));
  }
}
