// import.cpp: the import core: staging an object's base row from a file or from a locator,
// the work-file road of locator content, the chunked append, the release of the cores'
// state, and the lookup of an enabled table's metadata table names.
//
// Divided into: helpers; locator content to a file; the staging inserts; the entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "budf_int.h"
#include "fd.h"
#include "kmxlimits.h"
#include "kmxstaged.h"
#include "userfile.h"
#include "write_failure.h"

namespace kmx::budf {
namespace {

constexpr int64_t kChunk = 65536;
// The largest content a staged row can hold: a PostgreSQL value (1 GB less its header).
constexpr int64_t kMaxContent = kmx::kMaxContentBytes;
constexpr int kImportAttempts = 20;
constexpr int kChangeAttempts = 1;
constexpr int32_t kDuplicateKey = -803;
constexpr int32_t kFileNotOpened = -452;  // a file-bound value the request server did not open

const char kImportColumns[] =
    "PK, IDENTITY, VALIDFLAG, BID, IMPORTER, IMPORTTIME, REMARKS, SIZE, STORAGETYPE, FILENAME, CONTENT, "
    "LASTBLOBSEG, STAGEDBY";
const char kChangeColumns[] =
    "PK, IDENTITY, VALIDFLAG, BID, UPDATOR, UPDATETIME, REMARKS, SIZE, STORAGETYPE, FILENAME, CONTENT, "
    "LASTBLOBSEG, STAGEDBY";

std::string lvarcharName(const sqludf_lvarchar* v) { return lvarcharText(v); }

// Creates or replaces (append false) or extends (append true) path with mode 0660 so that
// the request server, running under another account of the instance's group, can read it.
kmx::os::Fd openTarget(const std::string& path, bool append) {
  int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  kmx::os::Fd fd(kmx::os::openRegularFile(path, flags, 0660));
  if (fd.valid()) ::fchmod(fd.get(), 0660);
  return fd;
}

}  // namespace

// ---- locator content to a file ----------------------------------------------------------

// Writes the locator's content to path (replacing it when origin is 0, else appending).
// 0, -1 with 38701 for a locator read, KMX_RC_BLOB_TO_FILE with 38650 for the file (the reason,
// a full disk, and the file named). A file this call made and could not fill goes again, and
// with it the room it took; one that was there before stays (a row may name it).
int16_t locatorToFile(const sqludf_locator* locator, const std::string& path, int origin, char* sqlstate,
                      char* msgtext) {
  int64_t length = 0;
  int32_t rc = sqludf_length(locator, &length);
  if (rc != 0) {
    setError(sqlstate, msgtext, "38701", format("sqludf_length() rc = %ld", static_cast<long>(rc)));
    return -1;
  }
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  kmx::os::Fd fd = openTarget(path, origin != 0);
  if (!fd.valid()) {
    setError(sqlstate, msgtext, "38650", message(79));
    return KMX_RC_BLOB_TO_FILE;
  }
  auto failed = [&](int16_t code) {
    fd = kmx::os::Fd();
    if (!existed) ::unlink(path.c_str());
    return code;
  };
  std::vector<unsigned char> buf(static_cast<size_t>(kChunk));
  for (int64_t at = 1; at <= length;) {
    const int64_t want = length - at + 1 < kChunk ? length - at + 1 : kChunk;
    int64_t got = 0;
    rc = sqludf_substr(locator, at, want, buf.data(), &got);
    if (rc != 0 || got != want) {
      setError(sqlstate, msgtext, "38701", format("sqludf_substr() rc = %ld", static_cast<long>(rc)));
      return failed(-1);
    }
    // A short write is continued: only an error ends it (its reason is then in errno).
    for (int64_t done = 0; done < got;) {
      const ssize_t written = ::write(fd.get(), buf.data() + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        setError(sqlstate, msgtext, "38650",
                 kmx::writefailure::text(written < 0 ? errno : ENOSPC, "file", path));
        return failed(KMX_RC_BLOB_TO_FILE);
      }
      done += written;
    }
    at += got;
  }
  return 0;
}

// ---- the staging inserts ----------------------------------------------------------------

SQLINTEGER stagingKey(USESessionHandle hdbc, const char* schema, const char* extender) {
  SQLINTEGER key = 0;
  // The result is not checked: a key of 0 stages the row as well.
  _bestGetPKForNode(hdbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(schema)),
                    reinterpret_cast<SQLCHAR*>(const_cast<char*>(extender)), &key);
  return key;
}

namespace {

// What one row's staging insert stores: copied into the bound buffers before it executes.
struct InsertValues {
  const std::string* comment = nullptr;  // null: REMARKS NULL
  std::string fileName;                  // FILENAME for storage 'X'
  std::string contentFile;               // the file whose bytes become CONTENT (storage 'I' from a file)
  int64_t size = 0;
};

// Forgets the prepared staging insert and its bindings (another statement text follows on
// the core's statement, or a bind failed half-way).
void dropInsert(CoreState& st) {
  if (st.insert.text.empty()) return;
  st.insert.text.clear();
  _bestFreeStmt(st.hstmt, SQL_RESET_PARAMS);
}

// Prepares text on the core's statement and binds its markers to the state's buffers, unless
// that text is already prepared there: rows of one statement share the prepared insert.
// 0 or negative, with the SQLSTATE written.
int16_t bindInsert(SCRATCHPAD* scratch, CoreState& st, const std::string& text, char storage,
                   bool contentFromFile, char* sqlstate, char* msgtext) {
  StagingInsert& in = st.insert;
  // The same text binds CONTENT to a file or to the transfer buffer: both are the key.
  const std::string key = text + (contentFromFile ? "\n(file)" : "\n(buffer)");
  if (in.text == key) return 0;
  dropInsert(st);
  if (in.comment.empty()) {
    in.comment.assign(kLongVarcharMax, '\0');
    in.fileName.assign(StagingInsert::kPathMax, '\0');
    in.contentFile.assign(StagingInsert::kPathMax, '\0');
  }
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  int32_t rc = _bestPrepare(st.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc < 0) {
    processUseError(rc, hdbc, st.hstmt, "38623", sqlstate, msgtext);
    _bestFreeStmt(st.hstmt, SQL_RESET_PARAMS);
    return static_cast<int16_t>(rc);
  }
  const char* step = "38622";
  SQLSMALLINT n = 1;
  st.identityLen = static_cast<SQLINTEGER>(kIdentityLength);
  rc = _bestSetParam(st.hstmt, n++, SQL_C_LONG, SQL_INTEGER, 4, 0, &in.pk, &in.intLen);
  if (rc >= 0) rc = _bestSetParam(st.hstmt, n++, SQL_C_CHAR, SQL_CHAR, 33, 0, st.identity, &st.identityLen);
  if (rc >= 0)
    rc = _bestSetParam(st.hstmt, n++, SQL_C_CHAR, SQL_LONGVARCHAR, static_cast<SQLINTEGER>(kLongVarcharMax),
                       0, in.comment.data(), &in.commentLen);
  if (rc >= 0) rc = _bestSetParam(st.hstmt, n++, SQL_C_LONG, SQL_INTEGER, 4, 0, &in.size, &in.intLen);
  if (rc >= 0 && storage == 'X')
    rc = _bestSetParam(st.hstmt, n++, SQL_C_CHAR, SQL_LONGVARCHAR, StagingInsert::kPathMax, 0,
                       in.fileName.data(), &in.fileNameLen);
  if (rc >= 0 && storage == 'I' && contentFromFile) {
    step = "38621";
    rc = _bestBindFileToParam(st.hstmt, n++, SQL_BLOB, reinterpret_cast<SQLCHAR*>(in.contentFile.data()),
                              &in.contentFileLen, &in.contentFileOption, StagingInsert::kPathMax,
                              &in.contentFileInd);
  } else if (rc >= 0 && storage == 'I') {
    rc = _bestSetParam(st.hstmt, n++, SQL_C_BINARY, SQL_BLOB, static_cast<SQLINTEGER>(kChunk), 0, st.blob,
                       &in.contentLen);
  }
  if (rc < 0) {
    processUseError(rc, hdbc, st.hstmt, step, sqlstate, msgtext);
    _bestFreeStmt(st.hstmt, SQL_RESET_PARAMS);
    return static_cast<int16_t>(rc);
  }
  in.text = key;
  return 0;
}

// Copies one row's values into the bound buffers. False when a name does not fit them.
bool fillInsert(CoreState& st, const InsertValues& v) {
  StagingInsert& in = st.insert;
  if (v.fileName.size() > StagingInsert::kPathMax || v.contentFile.size() > StagingInsert::kPathMax)
    return false;
  in.pk = st.partitionkey;
  in.size = static_cast<SQLINTEGER>(v.size);
  if (v.comment) {
    const size_t n = std::min(v.comment->size(), in.comment.size());
    std::memcpy(in.comment.data(), v.comment->data(), n);
    in.commentLen = static_cast<SQLINTEGER>(n);
  } else {
    in.commentLen = SQL_NULL_DATA;
  }
  std::memcpy(in.fileName.data(), v.fileName.data(), v.fileName.size());
  in.fileNameLen = static_cast<SQLINTEGER>(v.fileName.size());
  std::memcpy(in.contentFile.data(), v.contentFile.data(), v.contentFile.size());
  in.contentFileLen = static_cast<SQLSMALLINT>(v.contentFile.size());
  return true;
}

// The staging insert of one row: the prepared text reused or prepared and bound, the row's
// values copied in. 0 or negative, with the SQLSTATE written.
int16_t prepareInsert(SCRATCHPAD* scratch, CoreState& st, const InsertValues& v, const std::string& text,
                      char storage, bool contentFromFile, char* sqlstate, char* msgtext) {
  const int16_t rc = bindInsert(scratch, st, text, storage, contentFromFile, sqlstate, msgtext);
  if (rc != 0) return rc;
  if (!fillInsert(st, v)) {
    setError(sqlstate, msgtext, "38690", message(76));
    return KMX_RC_IMPORT_OPEN;
  }
  return 0;
}

// A new uniquifier for the staging identity after a duplicate key: the next of the database's
// count through the module's permutation (handle_build.cpp), never the one before raised by one,
// which is another identity's image and may be one already stored.
void renewUniquifier(char* identity, unsigned char* handle) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%lX", identityUniquifier());
  std::memset(identity + 8, ' ', 6);
  std::memcpy(identity + 8, digits, std::strlen(digits));
  if (handle) std::memcpy(handle, identity, 14);
}

// The file-name setting of this server whose directories hold path (the kinds' own lists
// before the shared ones), or "" when none does: the setting a request server that may not
// open path for a file binding lacks.
std::string settingHolding(const std::string& path) {
  for (const char* kind : {"RQLIMAGE", "RQLAUDIO", "RQLVIDEO", "RQLMM"}) {
    for (const char* what : {"PATH", "STORE", "TEMP", "EXPORT"}) {
      const std::string name = std::string(kind) + what;
      const char* list = std::getenv(name.c_str());
      if (!list) continue;
      const std::string entries = list;
      for (size_t start = 0; start <= entries.size();) {
        size_t end = entries.find(';', start);
        if (end == std::string::npos) end = entries.size();
        const std::string entry = entries.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(entry.c_str(), nullptr), &std::free);
        if (!real) continue;
        const std::string dir = real.get();
        if (path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/')
          return name;
      }
    }
  }
  return {};
}

// The message of a file binding the request server refused: the file, and the setting of this
// server it was found along that the request server lacks (its settings are its own, given by
// kmxstart, or by the environment of a kmxsrv started by hand). The file's name keeps its end
// when the whole does not fit the message.
std::string boundFileRefusal(const std::string& path, const std::string& serverText) {
  const std::string setting =
      serverText.find("file-name settings") != std::string::npos ? settingHolding(path) : std::string();
  const std::string lead = setting.empty() ? "kmxsrv may not open " : "kmxsrv's " + setting + " lacks ";
  std::string file = path;
  if (lead.size() + file.size() > SQLUDF_MSGTEXT_LEN)
    file = "..." + file.substr(file.size() - (SQLUDF_MSGTEXT_LEN - lead.size() - 3));
  return lead + file;
}

// Executes the staging insert; on a duplicate key renews the uniquifier and tries again, up
// to the attempts of the identity's kind (20 for an import, 1 for a change).
// boundFile: the server file bound to the insert's content, if any.
int16_t executeInsert(SCRATCHPAD* scratch, CoreState& st, unsigned char* handle, char* sqlstate,
                      char* msgtext, const std::string* boundFile = nullptr) {
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  const int attempts = st.identity[32] == ' ' ? kImportAttempts : kChangeAttempts;
  int32_t rc = 0;
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  for (int i = 0; i < attempts; ++i) {
    rc = _bestExecute(st.hstmt);
    if (rc >= 0)
      return _bestNoteStaged(st.baseTable, reinterpret_cast<const unsigned char*>(st.identity), sqlstate,
                             msgtext);
    if (rc == USE_NULL_CONNECTION || rc == USE_NULL_STATEMENT || rc == USE_NO_CONNECTION) break;
    std::memset(text, 0, sizeof text);
    SQLSMALLINT len = 0;
    _bestGetError(hdbc, st.hstmt, state, &native, text, static_cast<SQLSMALLINT>(sizeof text - 1), &len);
    if (native != kDuplicateKey) break;
    if (i + 1 >= attempts) break;
    renewUniquifier(st.identity, handle);
  }
  if (rc == USE_NULL_CONNECTION || rc == USE_NULL_STATEMENT || rc == USE_NO_CONNECTION) {
    processUseError(rc, hdbc, st.hstmt, "38624", sqlstate, msgtext);
  } else if (native == kFileNotOpened && boundFile) {
    setError(sqlstate, msgtext, "38624", boundFileRefusal(*boundFile, reinterpret_cast<const char*>(text)));
  } else if (native == kDuplicateKey && st.identity[32] != ' ') {
    // Another statement's change of the object waits staged under the change identity: it is
    // that statement's to finish, and this one is refused.
    setError(sqlstate, msgtext, "38624", KMX_CHANGE_IN_FLIGHT_TEXT);
  } else {
    // The error record was read above; report it as the error report does.
    setError(sqlstate, msgtext, "38624", requestErrorText(rc, native, state));
  }
  return static_cast<int16_t>(rc < 0 ? rc : -1);
}

// The staging insert's text: the same for every row of a statement with the same storage, so
// that the rows share one prepared statement (the values of a row are its parameters). mark is
// the statement's quoted mark (KMX_STAGED_MARK): who staged the row.
std::string insertText(const CoreState& st, const char* bid, char storage, bool contentMarker,
                       const std::string& mark) {
  return format(
      "INSERT INTO %s (%s) VALUES (?, ?, 'Y', '%s', '%s', CURRENT TIMESTAMP, ?, ?, '%c', %s, %s, 1, %s)",
      st.baseTable, st.identity[32] == ' ' ? kImportColumns : kChangeColumns, literal(bid).c_str(),
      literal(st.userid).c_str(), storage, storage == 'X' ? "?" : "NULL", contentMarker ? "?" : "NULL",
      mark.c_str());
}

// Inserts the staging row of a file given by its full path (the import file found along the
// import list, or a work file the system wrote). found is the FILENAME of storage 'X'.
int16_t insertResolvedFile(SCRATCHPAD* scratch, unsigned char* handle, const std::string& path,
                           const std::string& found, const std::string* comment, char storage, char* sqlstate,
                           char* msgtext) {
  CoreState& st = *coreState(scratch);
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    setError(sqlstate, msgtext, "38690", message(76));
    return KMX_RC_IMPORT_OPEN;
  }
  const int64_t size = static_cast<int64_t>(sb.st_size);
  if (size > kMaxContent) {
    // A value larger than the database holds would fail after the request server read it
    // all; refuse it before anything is staged.
    setError(sqlstate, msgtext, "38624", message(208, "-1002", "54000"));
    return -1;
  }
  InsertValues v;
  v.comment = comment;
  if (storage == 'X') v.fileName = found;
  if (storage == 'I') v.contentFile = path;
  v.size = size;
  const std::string mark = stagedSql(KMX_STAGED_MARK);
  if (mark.empty()) {
    setNoMark(sqlstate, msgtext);
    return -1;
  }
  const std::string text = insertText(st, st.bid, storage, storage == 'I', mark);
  int16_t rc = prepareInsert(scratch, st, v, text, storage, true, sqlstate, msgtext);
  if (rc == 0) rc = executeInsert(scratch, st, handle, sqlstate, msgtext, storage == 'I' ? &path : nullptr);
  return rc;
}

// Appends the locator's content from offset (0-based) on to the staged row's CONTENT.
int16_t appendRest(SCRATCHPAD* scratch, const sqludf_locator* locator, int64_t offset, int64_t size,
                   char* sqlstate, char* msgtext) {
  if (size <= 0) return 0;
  CoreState& st = *coreState(scratch);
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  // The update takes the core's statement: the next row prepares its insert again.
  dropInsert(st);
  const std::string own = stagedSql(KMX_STAGED_OWN);
  if (own.empty()) {
    setNoMark(sqlstate, msgtext);
    return -1;
  }
  // The row this statement staged: its mark as well as its identity.
  const std::string text =
      format("UPDATE %s SET CONTENT=CONTENT||? WHERE IDENTITY='%s'  AND BID='%s' AND %s", st.baseTable,
             literal(st.identity).c_str(), literal(st.bid).c_str(), own.c_str());
  SQLINTEGER len = 0;
  int32_t rc = _bestPrepare(st.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc >= 0)
    rc =
        _bestSetParam(st.hstmt, 1, SQL_C_BINARY, SQL_BLOB, static_cast<SQLINTEGER>(kChunk), 0, st.blob, &len);
  if (rc < 0) {
    processUseError(rc, hdbc, st.hstmt, "38702", sqlstate, msgtext);
    return static_cast<int16_t>(rc);
  }
  int16_t result = 0;
  for (int64_t at = offset; at < offset + size;) {
    const int64_t want = offset + size - at < kChunk ? offset + size - at : kChunk;
    int64_t got = 0;
    int32_t r = sqludf_substr(locator, at + 1, want, st.blob, &got);
    if (r != 0 || got != want) {
      setError(sqlstate, msgtext, "38701", format("sqludf_substr() rc = %ld", static_cast<long>(r)));
      result = -1;
      break;
    }
    len = static_cast<SQLINTEGER>(got);
    rc = _bestExecute(st.hstmt);
    if (rc < 0) {
      processUseError(rc, hdbc, st.hstmt, "38624", sqlstate, msgtext);
      result = static_cast<int16_t>(rc);
      break;
    }
    at += got;
  }
  _bestFreeStmt(st.hstmt, SQL_RESET_PARAMS);
  return result;
}

}  // namespace

// True when path is a full path, as the search of a directory list gives it back, of an
// existing file inside an import, store or temporary directory of extender: the only places
// from which a media UDF library hands on a file it wrote or resolved itself.
bool systemFile(const unsigned char* extender, const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::string kind(extender ? reinterpret_cast<const char*>(extender) : "");
  for (char& ch : kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto* name = reinterpret_cast<const unsigned char*>(path.c_str());
  for (const std::string& env : {kind + "PATH", std::string("RQLMMPATH"), kind + "STORE",
                                 std::string("RQLMMSTORE"), kind + "TEMP", std::string("RQLMMTEMP")}) {
    if (kind.empty() && env.compare(0, 5, "RQLMM") != 0) continue;
    unsigned char* real = nullptr;
    if (_bestSearchPath(reinterpret_cast<const unsigned char*>(env.c_str()), name, &real) != 0) continue;
    const bool same = path == reinterpret_cast<char*>(real);
    std::free(real);  // malloc()ed by the search
    if (same) return true;
  }
  return false;
}

int16_t insertFromFile(const unsigned char* extender, SCRATCHPAD* scratch, unsigned char* handle,
                       const sqludf_lvarchar* fileName, const std::string* comment, char storage,
                       char* sqlstate, char* msgtext, bool resolved) {
  const std::string name = lvarcharName(fileName);
  if (name.empty() || name.find('\0') != std::string::npos) {
    setError(sqlstate, msgtext, "38600", message(75));
    return KMX_RC_NO_FILENAME;
  }
  if (resolved) {
    if (!systemFile(extender, name)) {
      setError(sqlstate, msgtext, "38686", message(109));
      return KMX_RC_IMPORT_UNRESOLVED;
    }
    return insertResolvedFile(scratch, handle, name, name, comment, storage, sqlstate, msgtext);
  }
  unsigned char* found = nullptr;
  unsigned char* real = nullptr;
  int16_t rc = _bestResolveImportFileWithTempName(
      extender, reinterpret_cast<const unsigned char*>(name.c_str()), &found, &real, sqlstate, msgtext);
  if (rc < 0) return rc;
  // Both names are malloc()ed by the resolver for this function.
  std::unique_ptr<unsigned char, decltype(&std::free)> foundOwner(found, &std::free),
      realOwner(real, &std::free);
  return insertResolvedFile(scratch, handle, reinterpret_cast<char*>(real), reinterpret_cast<char*>(found),
                            comment, storage, sqlstate, msgtext);
}

int16_t insertFromLocator(const unsigned char* extender, SCRATCHPAD* scratch, unsigned char* handle,
                          const sqludf_locator* locator, const sqludf_lvarchar* fileName,
                          const std::string* comment, char storage, char* sqlstate, char* msgtext) {
  clearError(sqlstate, msgtext);
  CoreState& st = *coreState(scratch);
  // Who stages the row, known before any file is written for it.
  const std::string mark = stagedSql(KMX_STAGED_MARK);
  if (mark.empty()) {
    setNoMark(sqlstate, msgtext);
    return -1;
  }
  int64_t length = 0;
  if (sqludf_length(locator, &length) != 0) {
    setError(sqlstate, msgtext, "38613", message(83));
    return KMX_RC_LOCATOR;
  }
  InsertValues v;
  v.comment = comment;
  v.size = length;
  if (storage == 'X') {
    const std::string name = lvarcharName(fileName);
    unsigned char* real = nullptr;
    if (name.empty() || _bestResolveStoreFile(extender, reinterpret_cast<const unsigned char*>(name.c_str()),
                                              &real, sqlstate, msgtext) < 0) {
      if (name.empty()) setError(sqlstate, msgtext, "38600", message(75));
      return -1;
    }
    std::unique_ptr<unsigned char, decltype(&std::free)> owner(real, &std::free);
    v.fileName = reinterpret_cast<char*>(real);
    if (locatorToFile(locator, v.fileName, 0, sqlstate, msgtext) != 0) return -1;
  } else if (!st.blob) {
    st.blob = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(kChunk)));
    if (!st.blob) {
      setError(sqlstate, msgtext, "38601", message(9));
      return KMX_RC_NO_MEMORY;
    }
  }
  const std::string text = insertText(st, st.bid, storage, storage == 'I', mark);
  int16_t rc = prepareInsert(scratch, st, v, text, storage, false, sqlstate, msgtext);
  int64_t first = 0;
  if (rc == 0 && storage == 'I') {
    first = length < kChunk ? length : kChunk;
    int64_t got = 0;
    int32_t r = sqludf_substr(locator, 1, first, st.blob, &got);
    if (r != 0 || got != first) {
      setError(sqlstate, msgtext, "38701", format("sqludf_substr() rc = %ld", static_cast<long>(r)));
      rc = -1;
    }
    st.insert.contentLen = static_cast<SQLINTEGER>(got);
  }
  if (rc == 0) rc = executeInsert(scratch, st, handle, sqlstate, msgtext);
  if (rc == 0 && storage == 'I') rc = appendRest(scratch, locator, first, length - first, sqlstate, msgtext);
  return rc;
}

int16_t insertThroughWorkFile(const unsigned char* extender, SCRATCHPAD* scratch, unsigned char* handle,
                              const sqludf_locator* locator, const std::string* comment, char* sqlstate,
                              char* msgtext) {
  long ms = 0;
  _bestGetRandomNumber(&ms);
  const std::string workName = format("%lX", static_cast<unsigned long>(ms)).substr(0, 8);
  // The temporary list first, then a store file and an export file under the work name.
  std::string path;
  unsigned char* real = nullptr;
  if (_bestResolveTempFile(extender, &real, sqlstate, msgtext) == 0) {
    path = reinterpret_cast<char*>(real);
    std::free(real);  // malloc()ed by the resolver
    if (locatorToFile(locator, path, 0, sqlstate, msgtext) != 0) {
      ::unlink(path.c_str());
      path.clear();
    }
  }
  using Resolver = int16_t (*)(const unsigned char*, const unsigned char*, unsigned char**, char*, char*);
  for (Resolver resolve : {Resolver(_bestResolveStoreFile), Resolver(_bestResolveExportFile)}) {
    if (!path.empty()) break;
    real = nullptr;
    if (resolve(extender, reinterpret_cast<const unsigned char*>(workName.c_str()), &real, sqlstate,
                msgtext) != 0)
      continue;
    path = reinterpret_cast<char*>(real);
    std::free(real);
    if (locatorToFile(locator, path, 0, sqlstate, msgtext) != 0) {
      ::unlink(path.c_str());
      path.clear();
    }
  }
  if (path.empty()) return 1;
  char state[6] = {0};
  char text[SQLUDF_MSGTEXT_LEN + 1] = {0};
  int16_t rc = insertResolvedFile(scratch, handle, path, std::string(), comment, 'I', state, text);
  ::unlink(path.c_str());
  if (rc == 0) {
    clearError(sqlstate, msgtext);
    return 0;
  }
  setError(sqlstate, msgtext, state, text);
  return rc;
}

// Allocates the core's statement and state record and names the staging tables. 0 or
// negative with the SQLSTATE written (everything released on failure).
int16_t coreFirstCall(SCRATCHPAD* scratch, const unsigned char* schema, const unsigned char* extender,
                      char* sqlstate, char* msgtext) {
  USESessionHandle hdbc = _bestScratchConnection(scratch);
  USEStatementHandle hstmt = nullptr;
  int32_t rc = _bestAllocStmt(hdbc, &hstmt);
  if (rc < 0 || !hstmt) {
    processUseError(rc, hdbc, nullptr, "38617", sqlstate, msgtext);
    return static_cast<int16_t>(rc < 0 ? rc : -1);
  }
  auto* st = new (std::nothrow) CoreState();
  if (!st) {
    _bestFreeStmt(hstmt, SQL_DROP);
    setError(sqlstate, msgtext, "38601", message(9));
    return KMX_RC_NO_MEMORY;
  }
  st->hstmt = hstmt;
  setCoreState(scratch, st);
  auto cut = [](char* out, const unsigned char* in) {
    size_t n = 0;
    for (; in && in[n] && in[n] != ' ' && n < 8; ++n) out[n] = static_cast<char>(in[n]);
    out[n] = '\0';
  };
  cut(st->extenderSchema, schema);
  cut(st->extenderName, extender);
  std::snprintf(st->baseTable, sizeof st->baseTable, "%s.%sBASEIMPORT", st->extenderSchema, st->extenderName);
  std::snprintf(st->attrTable, sizeof st->attrTable, "%s.%sATTRIMPORT", st->extenderSchema, st->extenderName);
  return 0;
}

// When the call is the whole value of an INSERT's VALUES or an UPDATE's SET (the run-time then
// names the target column), that column must be an enabled column of the extender: only its
// triggers complete the staged handle, and without them the row would keep a handle that every
// later read refuses. 0 when it is enabled or the target is not named; else 38655 naming the
// column (nothing staged yet). A failing look-up fails the import with the server's error.
int16_t targetColumnEnabled(const CoreState& st, const DATABASE_INFO* info, char* sqlstate, char* msgtext,
                            USESessionHandle hdbc) {
  if (!info || !info->tableSchema[0] || !info->tableName[0] || !info->columnName[0]) return 0;
  // The enablement keeps the schema in 8 characters, as the table enable cut it.
  const std::string schema = std::string(info->tableSchema).substr(0, 8);
  const std::string sql = format(
      "SELECT COUNT(*) FROM %s.%sCOLUMNS WHERE UPPER(RTRIM(TQUALIFIER))=UPPER('%s') AND "
      "UPPER(TNAME)=UPPER('%s') AND UPPER(RTRIM(USERCOLUMN))=UPPER('%s')",
      st.extenderSchema, st.extenderName, literal(schema.c_str()).c_str(), literal(info->tableName).c_str(),
      literal(info->columnName).c_str());
  SQLINTEGER count = 0, len = 0;
  int32_t rc = _bestPrepare(st.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  if (rc >= 0) rc = _bestExecute(st.hstmt);
  if (rc >= 0) rc = _bestBindCol(st.hstmt, 1, SQL_C_LONG, &count, sizeof count, &len);
  if (rc >= 0) rc = _bestFetch(st.hstmt);
  SQLINTEGER native = 0;
  if (rc < 0) native = processUseError(rc, hdbc, st.hstmt, "38626", sqlstate, msgtext);
  _bestFreeStmt(st.hstmt, SQL_UNBIND);
  _bestFreeStmt(st.hstmt, SQL_CLOSE);
  if (rc < 0 && native != -204) return static_cast<int16_t>(native < 0 ? native : -1);
  if (rc >= 0 && count > 0) return 0;
  // No such row, or no table of enabled columns at all (-204).
  setError(sqlstate, msgtext, "38655",
           format("Column %s of %s.%s is not enabled for %s.", info->columnName, info->tableSchema,
                  info->tableName, st.extenderName));
  return KMX_RC_METADATA;
}

// True when a schema or extender name is an identifier (it becomes part of table names).
bool plainName(const unsigned char* s) {
  if (!s || !*s) return false;
  for (const unsigned char* p = s; *p && *p != ' '; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_'))
      return false;
  return true;
}

}  // namespace kmx::budf

using namespace kmx::budf;

namespace {

int16_t importEntry(SCRATCHPAD* scratch, const sqludf_call_type* pCalltype, const DATABASE_INFO* info,
                    const unsigned char* schema, const unsigned char* extender, const unsigned char* bid,
                    const sqludf_locator* locator, const sqludf_lvarchar* fileName,
                    const sqludf_lvarchar* remarks, const char* pStorageType, unsigned char* pHandle,
                    unsigned char* pIdentity, long* pPK, unsigned char* pAttrTable, char* sqlstate,
                    char* msgtext, bool resolved = false) {
  if (pPK) *pPK = 0;
  const char storage = pStorageType ? *pStorageType : 'I';
  if (locator && storage == 'I')
    debugLog(
        format("ImportFromBLOB: StoreAsBLOB: calltype=%d\n", pCalltype ? static_cast<int>(*pCalltype) : 0));
  const sqludf_call_type call = pCalltype ? *pCalltype : SQLUDF_NORMAL_CALL;
  if (call == SQLUDF_FINAL_CALL) {
    _freeAPI(scratch);
    return 0;
  }
  if (!locator) clearError(sqlstate, msgtext);
  if (!plainName(schema) || !plainName(extender) || (storage != 'I' && storage != 'X')) {
    setError(sqlstate, msgtext, "38610", message(70));
    _freeAPI(scratch);
    return KMX_RC_BAD_HANDLE;
  }
  if (call == SQLUDF_FIRST_CALL || !coreState(scratch)) {
    int16_t rc = coreFirstCall(scratch, schema, extender, sqlstate, msgtext);
    if (rc != 0) return rc;
    // Once per statement: its target column is the same for every row.
    rc = targetColumnEnabled(*coreState(scratch), info, sqlstate, msgtext, _bestScratchConnection(scratch));
    if (rc != 0) {
      _freeAPI(scratch);
      return rc;
    }
  }
  CoreState& st = *coreState(scratch);
  std::snprintf(st.bid, sizeof st.bid, "%s", bid ? reinterpret_cast<const char*>(bid) : kBid);
  st.partitionkey = stagingKey(_bestScratchConnection(scratch), st.extenderSchema, st.extenderName);
  if (pPK) *pPK = st.partitionkey;
  unsigned char handle[kHandleSize];
  _bestBuildHandleForImport(info, scratch, schema, extender, handle,
                            reinterpret_cast<unsigned char*>(st.identity));
  st.identity[kIdentityLength] = '\0';
  if (info) std::snprintf(st.userid, sizeof st.userid, "%s", info->userid);
  std::string comment;
  const std::string* commentPtr = nullptr;
  if (remarks) {
    comment = lvarcharText(remarks);
    commentPtr = &comment;
  }
  int16_t rc = 1;
  if (locator && storage == 'I')
    rc = insertThroughWorkFile(extender, scratch, handle, locator, commentPtr, sqlstate, msgtext);
  if (rc == 1) {
    rc = locator ? insertFromLocator(extender, scratch, handle, locator, fileName, commentPtr, storage,
                                     sqlstate, msgtext)
                 : insertFromFile(extender, scratch, handle, fileName, commentPtr, storage, sqlstate, msgtext,
                                  resolved);
  }
  if (rc < 0) {
    _freeAPI(scratch);
    return rc;
  }
  if (pHandle) std::memcpy(pHandle, handle, kHandleSize);
  if (pIdentity) std::memcpy(pIdentity, st.identity, kIdentityLength);
  if (pAttrTable) std::memcpy(pAttrTable, st.attrTable, std::strlen(st.attrTable) + 1);
  return rc;
}

}  // namespace

extern "C" KMX_API int16_t _bestImportFromFile(
    SCRATCHPAD* scratch, const sqludf_call_type* pCalltype, const DATABASE_INFO* pDataBase_Info,
    const unsigned char* pExtenderSchema, const unsigned char* pExtenderName, const unsigned char* pBID,
    const unsigned char* /*pSpecific*/, const sqludf_lvarchar* pFilename, const sqludf_lvarchar* pRemarks,
    const char* pStorageType, unsigned char* pHandle, unsigned char* pIdentity, long* pPK,
    unsigned char* pAttrTable, char* sqlstate, char* msgtext) noexcept {
  int16_t rc = -1;
  long g = kmx::guard([&] {
    rc = importEntry(scratch, pCalltype, pDataBase_Info, pExtenderSchema, pExtenderName, pBID, nullptr,
                     pFilename, pRemarks, pStorageType, pHandle, pIdentity, pPK, pAttrTable, sqlstate,
                     msgtext);
  });
  if (g != 0) {
    setError(sqlstate, msgtext, "38601", message(9));
    return KMX_RC_NO_MEMORY;
  }
  return rc;
}

extern "C" KMX_API int16_t _bestImportFromResolvedFile(
    SCRATCHPAD* scratch, const sqludf_call_type* pCalltype, const DATABASE_INFO* pDataBase_Info,
    const unsigned char* pExtenderSchema, const unsigned char* pExtenderName, const unsigned char* pBID,
    const unsigned char* /*pSpecific*/, const sqludf_lvarchar* pPath, const sqludf_lvarchar* pRemarks,
    const char* pStorageType, unsigned char* pHandle, unsigned char* pIdentity, long* pPK,
    unsigned char* pAttrTable, char* sqlstate, char* msgtext) noexcept {
  int16_t rc = -1;
  long g = kmx::guard([&] {
    // A path outside the extender's directories is refused before anything is staged.
    if (pCalltype && *pCalltype != SQLUDF_FINAL_CALL && !systemFile(pExtenderName, lvarcharName(pPath))) {
      setError(sqlstate, msgtext, "38686", message(109));
      _freeAPI(scratch);
      rc = KMX_RC_IMPORT_UNRESOLVED;
      return;
    }
    rc = importEntry(scratch, pCalltype, pDataBase_Info, pExtenderSchema, pExtenderName, pBID, nullptr, pPath,
                     pRemarks, pStorageType, pHandle, pIdentity, pPK, pAttrTable, sqlstate, msgtext, true);
  });
  if (g != 0) {
    setError(sqlstate, msgtext, "38601", message(9));
    return KMX_RC_NO_MEMORY;
  }
  return rc;
}

extern "C" KMX_API int16_t _bestImportFromBLOBLocator(
    SCRATCHPAD* scratch, const sqludf_call_type* pCalltype, const DATABASE_INFO* pDataBase_Info,
    const unsigned char* pExtenderSchema, const unsigned char* pExtenderName, const unsigned char* pBID,
    const unsigned char* /*pSpecific*/, const sqludf_locator* pLocator, const sqludf_lvarchar* pFilename,
    const sqludf_lvarchar* pRemarks, const char* pStorageType, unsigned char* pHandle,
    unsigned char* pIdentity, long* pPK, unsigned char* pAttrTable, char* sqlstate, char* msgtext) noexcept {
  int16_t rc = -1;
  long g = kmx::guard([&] {
    rc = importEntry(scratch, pCalltype, pDataBase_Info, pExtenderSchema, pExtenderName, pBID, pLocator,
                     pFilename, pRemarks, pStorageType, pHandle, pIdentity, pPK, pAttrTable, sqlstate,
                     msgtext);
  });
  if (g != 0) {
    setError(sqlstate, msgtext, "38601", message(9));
    return KMX_RC_NO_MEMORY;
  }
  return rc;
}

extern "C" KMX_API void _freeAPI(SCRATCHPAD* scratch) noexcept {
  if (!scratch) return;
  releaseAccess(scratch);
  CoreState* st = coreState(scratch);
  if (!st) return;
  for (USEStatementHandle h : {st->hstmt, st->hstmtDelBase, st->hstmtDelAttr, st->hstmtBLOB})
    if (h) _bestFreeStmt(h, SQL_DROP);
  std::free(st->blob);
  if (st->hstmtReadOnly) _bestFreeStmt(st->hstmtReadOnly, SQL_DROP);
  if (st->hdbcReadOnly) _bestDisconnect(st->hdbcReadOnly);
  delete st;
  setCoreState(scratch, nullptr);
}

extern "C" KMX_API int16_t _bestGetMetadataTableNames(
    USESessionHandle hdbc, USEStatementHandle hstmt, const unsigned char* pTabSchema,
    const unsigned char* pTabName, const unsigned char* pExtenderSchema, const unsigned char* pExtenderName,
    const unsigned char* /*pColumn*/, unsigned char* pManagedBLOB, unsigned char* pBaseTable,
    unsigned char* pAttrTable) noexcept {
  int16_t result = KMX_RC_METADATA;
  kmx::guard([&] {
    if (!plainName(pExtenderSchema) || !plainName(pExtenderName)) return;
    char schema[9] = {0}, name[9] = {0};
    std::sscanf(reinterpret_cast<const char*>(pExtenderSchema), "%8s", schema);
    std::sscanf(reinterpret_cast<const char*>(pExtenderName), "%8s", name);
    auto text = [](const unsigned char* s) { return s ? reinterpret_cast<const char*>(s) : ""; };
    const std::string sql = format(
        "SELECT BASEMETATABLENAME, ATTRMETATABLENAME, MANAGEDBLOB FROM %s.%sCOLUMNS WHERE "
        "EXTENDERSCHEMA='%s' "
        "AND TQUALIFIER='%s' AND TNAME='%s'",
        schema, name, literal(text(pExtenderSchema)).c_str(), literal(text(pTabSchema)).c_str(),
        literal(text(pTabName)).c_str());
    char base[49] = {0}, attr[49] = {0}, managed[2] = {0};
    SQLINTEGER l1 = 0, l2 = 0, l3 = 0;
    int32_t rc = _bestPrepare(hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (rc >= 0) rc = _bestExecute(hstmt);
    if (rc >= 0) rc = _bestBindCol(hstmt, 1, SQL_C_CHAR, base, sizeof base, &l1);
    if (rc >= 0) rc = _bestBindCol(hstmt, 2, SQL_C_CHAR, attr, sizeof attr, &l2);
    if (rc >= 0) rc = _bestBindCol(hstmt, 3, SQL_C_CHAR, managed, sizeof managed, &l3);
    if (rc >= 0) rc = _bestFetch(hstmt);
    if (rc == 0) {
      if (pBaseTable) std::memcpy(pBaseTable, base, sizeof base);
      if (pAttrTable) std::memcpy(pAttrTable, attr, sizeof attr);
      if (pManagedBLOB) *pManagedBLOB = static_cast<unsigned char>(managed[0]);
      result = 0;
    } else if (rc < 0) {
      SQLINTEGER native = processUseError(rc, hdbc, hstmt, "38626", nullptr, nullptr);
      result = native == -204 || native == -99999 ? KMX_RC_METADATA : static_cast<int16_t>(native);
    }
    _bestFreeStmt(hstmt, SQL_UNBIND);
    _bestFreeStmt(hstmt, SQL_CLOSE);
  });
  return result;
}
