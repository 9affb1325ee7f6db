// iudf_import.cpp: the image import UDFs behind TAVOSYS.RQLImage. Each call describes the
// image through the bridge (from the image, from the user's attributes, or as pending), lets
// the base import of kmxbudf store the content and stage the base row, inserts the attribute
// row into the staging table the base import names, and commits on the request server's
// connection. The connection, the prepared INSERT and the work records live from the first
// to the final call; a failed first call releases them at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "iudf_int.h"
#include "kmxbudf.h"
#include "kmxiudf.h"
#include "kmxmsgs.h"
#include "kmxstaged.h"
#include "userfile.h"

// C linkage and default visibility for each exported entry, so the database manager finds it by
// its plain name.
#define IUDF_EXPORT extern "C" __attribute__((visibility("default")))

using kmx::iudf::setCatalogue;
using kmx::iudf::setError;

// The new object of the current row, shared by the attribute INSERT's markers.
struct MISC {
  // Zeroed at allocation. The base core writes the new handle here, and driveSteps returns its
  // first 199 bytes.
  char handle[251];
  // Receives the 34 identity bytes the base core returns; it is bound as the INSERT's second
  // marker.
  char identity[37];
  // Set to 33 by both first calls and not changed afterwards.
  int32_t identityLen;
  // The base core's primary key, narrowed from long, bound as the first marker.
  int32_t pk;
  int32_t pkLen;
};

// The last first call's record; the binding always uses the statement's own record.
extern "C" {
// Overwritten by every import first call, so with several statements it refers only to the latest
// one.
__attribute__((visibility("default"))) MISC* pMISC = nullptr;
// The last first call's record of a replacement.
__attribute__((visibility("default"))) MISC* pMISC1 = nullptr;
}

namespace {

// The native error code that _iudfGetError compares against to recognise a duplicate staging
// insert.
constexpr SQLINTEGER kDuplicateKey = -803;

// Casts a text for the base library's unsigned-char interfaces.
const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// A LONG VARCHAR value of a text, for the base cores.
std::unique_ptr<sqludf_lvarchar> lvarchar(const std::string& s) {
  // Text longer than SQLUDF_LONG_VARCHAR_MAX is cut to that length; the data carries no
  // terminator, only the length.
  auto v = std::make_unique<sqludf_lvarchar>();
  size_t n = s.size() < SQLUDF_LONG_VARCHAR_MAX ? s.size() : SQLUDF_LONG_VARCHAR_MAX;
  std::memcpy(v->data, s.data(), n);
  v->length = static_cast<uint16_t>(n);
  return v;
}

// The text of a LONG VARCHAR argument (empty when null).
std::string text(const sqludf_lvarchar* v, sqludf_nullind ind) {
  // A null pointer and a negative indicator both give the empty string, which the entries treat as
  // no name.
  return (v == nullptr || ind < 0) ? std::string() : std::string(v->data, v->length);
}

// Up to n characters of a VARCHAR argument (empty when null).
std::string cut(const char* s, sqludf_nullind ind, size_t n) {
  // Reads at most n characters: with n at 8, a format argument of JPEGFILE2 gives JPEGFILE.
  return (s == nullptr || ind < 0) ? std::string() : std::string(s, strnlen(s, n));
}

_WorkPad* work(SCRATCHPAD* sp) { return _iWorkPad(sp); }

// One call of an import entry.
struct Call {
  // A replacement's first call decodes this as a handle; an import's first call compares it with
  // the statement's server name.
  const char* db;  // the database name of an import, the old handle of a replacement
  char* sqlstate;
  char* msgtext;
  SCRATCHPAD* sp;
  const sqludf_call_type* type;
  const sqludf_dbinfo* dbinfo;
  // True for the replacement and update entries, which route to updateFirstCall and to the base
  // content cores.
  bool replace;
  // What the trace records of the entry hold.
  unsigned short fn = 0;
  std::vector<kmx::iudf::TracePiece> inputs;
  std::vector<sqludf_nullind> inds;
  const char* fname = nullptr;
  const char* specname = nullptr;
};

// Ends a statement. It first sends the final call to the base core family that callBestImport
// uses: content for a replacement, import otherwise. It then frees the work record, drops the
// statement, and commits or rolls back and disconnects the scratch connection. driveSteps calls it
// on the final call and after a failed first call; a run that finds no record or no connection
// skips those steps.
int32_t importLastCall(const Call& c) {
  DATABASE_INFO info;
  _bestBuildDBINFO(c.dbinfo, &info);
  const sqludf_call_type final = SQLUDF_FINAL_CALL;
  _WorkPad* w = work(c.sp);
  // The base import keeps state of its own from its first accepted call: release it always.
  char state[6] = {};
  char msg[SQLUDF_MSGTEXT_LEN + 1] = {};
  if (c.replace)
    _bestContentFromFile(c.sp, &final, &info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, state, msg);
  else
    _bestImportFromFile(c.sp, &final, &info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, state, msg);
  int32_t rc = 0;
  bool failed = false;
  if (w != nullptr) {
    // Read before the record is deleted, because it picks commit or rollback below.
    failed = w->errDetected != 0;
    // handlep holds the MISC record and ptr the _ImageAttr record; std::free on null does nothing.
    std::free(w->handlep);
    std::free(w->ptr);
    if (w->hstmt != nullptr) rc = _bestFreeStmt(static_cast<USEStatementHandle>(w->hstmt), SQL_DROP);
    delete w;
    _iSetWorkPad(c.sp, nullptr);
  }
  if (USESessionHandle h = _bestScratchConnection(c.sp)) {
    // Each successful row has already committed in importNextCall. This ends whatever is left, and
    // rolls it back if errDetected was set.
    rc = _bestTransact(h, failed ? SQL_ROLLBACK : SQL_COMMIT);
    int32_t d = _bestDisconnect(h);
    if (d != 0) rc = d;
    _bestSetScratchConnection(c.sp, nullptr);
  }
  return rc;
}

// Prepares the attribute INSERT into table and binds its eight markers to the statement's
// MISC and _ImageAttr records.
int32_t prepareAttrInsert(const Call& c, const char* table) {
  // Prepares the INSERT once per statement, with its markers bound by address to the work record's
  // MISC and _ImageAttr records, so later rows only refresh those records and execute. A
  // replacement calls this from its first call with the fixed staging table; an import calls it
  // from its first callBestImport with the table the base core names.
  _WorkPad* w = work(c.sp);
  MISC* misc = static_cast<MISC*>(w->handlep);
  auto* st = static_cast<USEStatementHandle>(w->hstmt);
  // Who stages the row: the statement's mark, the same for every row it prepares this for.
  char mark[KMX_STAGED_SQL_MAX];
  // The mark is spliced into the statement text, so one prepare serves every row. On failure the
  // function returns -38624 and leaves the report to the call, which was given sqlstate and the
  // message.
  if (_bestStagedSql(KMX_STAGED_MARK, mark, sizeof mark, c.sqlstate, c.msgtext) != 0) return -38624;
  // For table tavosys.rqlimageattrimport, the eight markers are pk, identity, width, height, bpp,
  // format, thumbnail and conversion; bid and validFlag are literals.
  std::string sql =
      std::string("INSERT INTO ") + table +
      "(pk, identity, bid, validFlag, width, height, bpp, format, thumbnail, conversion, stagedby) "
      "VALUES(?, ?, 'ZEP', 'Y', ?, ?, ?, ?, ?, ?, " +
      mark + ")";
  if (_bestPrepare(st, reinterpret_cast<SQLCHAR*>(&sql[0]), SQL_NTS) < 0) {
    setCatalogue(c.sqlstate, c.msgtext, "38623", 131, KMX0131E_msg);
    _iudfGetError(c.sp, c.msgtext);
    return -38623;
  }
  // The attribute record whose lengths importNextCall refreshes before each execute.
  auto* a = static_cast<_ImageAttr*>(w->ptr);
  // Each bind runs only while the previous one returned 0.
  int32_t r = _bestSetParam(st, 1, SQL_C_LONG, SQL_INTEGER, 4, 0, &misc->pk, &misc->pkLen);
  if (r == 0) r = _bestSetParam(st, 2, SQL_C_CHAR, SQL_CHAR, 34, 0, misc->identity, &misc->identityLen);
  // Width, height and bpp share one indicator, so the three are null together or present together.
  if (r == 0) r = _bestSetParam(st, 3, SQL_C_LONG, SQL_INTEGER, 4, 0, &a->width, &a->longLen);
  if (r == 0) r = _bestSetParam(st, 4, SQL_C_LONG, SQL_INTEGER, 4, 0, &a->height, &a->longLen);
  if (r == 0) r = _bestSetParam(st, 5, SQL_C_LONG, SQL_INTEGER, 4, 0, &a->numColors, &a->longLen);
  // Bound buffer lengths: format 9, thumbnail KMX_ITHUMB_MAX, conversion 17.
  if (r == 0) r = _bestSetParam(st, 6, SQL_C_CHAR, SQL_VARCHAR, 9, 0, a->format, &a->formatLen);
  if (r == 0)
    r = _bestSetParam(st, 7, SQL_C_BINARY, SQL_LONGVARBINARY, KMX_ITHUMB_MAX, 0, a->thumbnail.data,
                      &a->thumbnailLen);
  if (r == 0) r = _bestSetParam(st, 8, SQL_C_CHAR, SQL_VARCHAR, 17, 0, a->conversion, &a->conversionLen);
  // A replacement reports 38622 from the catalogue, an import reports it through setError. Both
  // then append the driver's detail, which also flags the error.
  if (r < 0) {
    if (c.replace)
      setCatalogue(c.sqlstate, c.msgtext, "38622", 132, KMX0132E_msg);
    else
      setError(c.sqlstate, c.msgtext, "38622", "");
    _iudfGetError(c.sp, c.msgtext);
    return -38622;
  }
  return 0;
}

// The first call of a replacement: the work records, the old handle decoded (an image handle
// of the statement's database, refused before any connection otherwise), the connection to
// the handle's database and the staging INSERT into the image staging table.
int32_t updateFirstCall(const Call& c) {
  // Builds a replacement's first call in order: the work record and its two records, the decoded
  // old handle, the server check, the connection, the statement and the prepared staging INSERT.
  // Every failure after the work record exists sets errDetected, so the release that driveSteps
  // runs next rolls back.
  auto* w = new (std::nothrow) _WorkPad();
  if (w == nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  _iSetWorkPad(c.sp, w);
  auto* misc = static_cast<MISC*>(std::calloc(1, sizeof(MISC)));
  w->handlep = misc;
  w->ptr = std::calloc(1, sizeof(_ImageAttr));
  // Both pointers are stored before the test, so importLastCall frees whichever one was allocated.
  if (misc == nullptr || w->ptr == nullptr) {
    w->errDetected = 1;
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  misc->identityLen = 33;
  misc->pkLen = 4;
  pMISC1 = misc;
  unsigned char server[64] = {};
  unsigned char extender[16] = {};
  unsigned char identity[40] = {};
  // c.db holds the old handle here; only its server, extender and identity are decoded.
  if (_bestDecodeHandle(u(c.db), server, nullptr, nullptr, nullptr, nullptr, nullptr, extender, identity) !=
          0 ||
      std::strcmp(reinterpret_cast<char*>(extender), "RQLIMAGE") != 0) {
    w->errDetected = 1;
    setCatalogue(c.sqlstate, c.msgtext, "38610", 70, KMX0070E_msg);
    return -38610;
  }
  // Provisional: callBestImport overwrites it with the identity the content core returns.
  std::memcpy(misc->identity, identity, 33);
  DATABASE_INFO info;
  _bestBuildDBINFO(c.dbinfo, &info);
  // A handle of another server is refused with 38703 before any connection is made.
  if (std::strcmp(reinterpret_cast<char*>(server), info.rqlextServer) != 0) {
    w->errDetected = 1;
    setCatalogue(c.sqlstate, c.msgtext, "38703", 363, KMX0363E_msg);
    return -38703;
  }
  USESessionHandle h = nullptr;
  if (_bestConnect(server, 1, &h) < 0 || h == nullptr) {
    w->errDetected = 1;
    kmx::mediaudf::setNoServer(c.sqlstate, c.msgtext, reinterpret_cast<char*>(server));
    return -38615;
  }
  // Kept in the scratchpad for the execute, the per-row commits, error reports and the release.
  _bestSetScratchConnection(c.sp, h);
  USEStatementHandle st = nullptr;
  if (_bestAllocStmt(h, &st) < 0 || st == nullptr) {
    w->errDetected = 1;
    setCatalogue(c.sqlstate, c.msgtext, "38617", 71, KMX0071E_msg, reinterpret_cast<char*>(server));
    return -38617;
  }
  // Stored before the prepare, so importLastCall drops it even when preparing fails.
  w->hstmt = st;
  // Replacements always stage into this fixed table and prepare here, which is why callBestImport
  // skips the prepare for them.
  return prepareAttrInsert(c, "tavosys.rqlimageattrimport");
}

// For an import, checks that db names the statement's server, then builds the work record, its
// MISC and attribute records, the connection and an unprepared statement. A replacement goes to
// updateFirstCall instead.
int32_t importFirstCall(const Call& c) {
  if (c.replace) return updateFirstCall(c);
  DATABASE_INFO info;
  _bestBuildDBINFO(c.dbinfo, &info);
  // An empty name or another server fails with -1 before any record exists; the release that
  // follows then only sends the base core its final call.
  if (c.db[0] == '\0' || std::strcmp(c.db, info.rqlextServer) != 0) {
    setCatalogue(c.sqlstate, c.msgtext, "38600", 69, KMX0069E_msg, c.db);
    return -1;
  }
  auto* w = new (std::nothrow) _WorkPad();
  if (w == nullptr) {
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  _iSetWorkPad(c.sp, w);
  auto* misc = static_cast<MISC*>(std::calloc(1, sizeof(MISC)));
  w->handlep = misc;
  w->ptr = std::calloc(1, sizeof(_ImageAttr));
  if (misc == nullptr || w->ptr == nullptr) {
    w->errDetected = 1;
    setCatalogue(c.sqlstate, c.msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  misc->identityLen = 33;
  misc->pkLen = 4;
  pMISC = misc;
  USESessionHandle h = nullptr;
  // const_cast because connect takes a writable name.
  if (_bestConnect(reinterpret_cast<SQLCHAR*>(const_cast<char*>(c.db)), 1, &h) < 0 || h == nullptr) {
    w->errDetected = 1;
    kmx::mediaudf::setNoServer(c.sqlstate, c.msgtext, c.db);
    return -38615;
  }
  _bestSetScratchConnection(c.sp, h);
  USEStatementHandle st = nullptr;
  if (_bestAllocStmt(h, &st) < 0 || st == nullptr) {
    w->errDetected = 1;
    setCatalogue(c.sqlstate, c.msgtext, "38617", 71, KMX0071E_msg, c.db);
    return -38617;
  }
  w->hstmt = st;
  // No INSERT yet: the staging table is known only after the base import's first run.
  return 0;
}

// What the base import gets: a file (user's or resolved name) or a locator with an optional
// store file name.
struct BaseInput {
  // Selects the file cores when true and the locator cores when false.
  bool fromFile;
  const sqludf_lvarchar* file;  // null: none
  const sqludf_locator* locator;
  // As the entries derive it, 'I' when no store file is named and 'X' when one is; it is passed to
  // the core by address.
  char storage;
  const sqludf_lvarchar* comment;  // null: none; KMX_KEEP_COMMENT: the stored one
  // Picks the resolved-file core, which takes the path without resolving it again.
  bool resolved = false;           // file is a full path this library wrote or resolved
};

// Hands the row's content to one of six base cores, picked by replace, fromFile and resolved. Each
// core gets the fixed "ZEP" literal and room for the new handle, identity, primary key and
// attribute table. On success the identity and key go into MISC for the INSERT's markers, and on
// an import's first call only, the INSERT is prepared against the returned table. On failure the
// error is flagged and the core's code returned.
int32_t callBestImport(const Call& c, const BaseInput& in) {
  DATABASE_INFO info;
  _bestBuildDBINFO(c.dbinfo, &info);
  _WorkPad* w = work(c.sp);
  MISC* misc = static_cast<MISC*>(w->handlep);
  // Reset for every row, so it reads 1 only after this row's core call succeeded.
  w->baseCalled = 0;
  unsigned char attrTable[64] = {};
  long pk = 0;
  unsigned char identity[34] = {};
  // The new handle is written straight into MISC, from which driveSteps returns it.
  auto* handle = reinterpret_cast<unsigned char*>(misc->handle);
  int16_t rc = 0;
  if (c.replace) {
    // For a replacement, c.db carries the old handle the core replaces.
    const unsigned char* old = u(c.db);
    if (!in.fromFile)
      rc = _bestContentFromBLOBLocator(c.sp, c.type, &info, old, u("ZEP"), in.locator, in.file, in.comment,
                                       &in.storage, handle, identity, &pk, attrTable, c.sqlstate, c.msgtext);
    else if (in.resolved)
      rc = _bestContentFromResolvedFile(c.sp, c.type, &info, old, u("ZEP"), in.file, in.comment, &in.storage,
                                        handle, identity, &pk, attrTable, c.sqlstate, c.msgtext);
    else
      rc = _bestContentFromFile(c.sp, c.type, &info, old, u("ZEP"), in.file, in.comment, &in.storage, handle,
                                identity, &pk, attrTable, c.sqlstate, c.msgtext);
  } else {
    // Imports name the schema and extender themselves; a replacement's old handle stands for both.
    const unsigned char* schema = u("TAVOSYS");
    const unsigned char* ext = u("RQLIMAGE");
    if (!in.fromFile)
      rc = _bestImportFromBLOBLocator(c.sp, c.type, &info, schema, ext, u("ZEP"), nullptr, in.locator,
                                      in.file, in.comment, &in.storage, handle, identity, &pk, attrTable,
                                      c.sqlstate, c.msgtext);
    else if (in.resolved)
      rc = _bestImportFromResolvedFile(c.sp, c.type, &info, schema, ext, u("ZEP"), nullptr, in.file,
                                       in.comment, &in.storage, handle, identity, &pk, attrTable, c.sqlstate,
                                       c.msgtext);
    else
      rc = _bestImportFromFile(c.sp, c.type, &info, schema, ext, u("ZEP"), nullptr, in.file, in.comment,
                               &in.storage, handle, identity, &pk, attrTable, c.sqlstate, c.msgtext);
  }
  if (rc != 0) {
    w->errDetected = 1;
    return rc;
  }
  w->baseCalled = 1;
  // All 34 bytes fit within MISC::identity's 37.
  std::memcpy(misc->identity, identity, 34);
  misc->pk = static_cast<int32_t>(pk);
  // The replacement prepared its INSERT on the first call; an import learns its table here.
  if (c.replace || *c.type != SQLUDF_FIRST_CALL) return 0;
  return prepareAttrInsert(c, reinterpret_cast<char*>(attrTable));
}

// Finishes one row. The base core stores the content and stages the base row, then the attribute
// record's indicators are refreshed from its current contents, the attribute INSERT is executed
// and the scratch connection committed. A base failure returns the core's code. Execute and commit
// failures report through _iudfGetError, which flags the error.
int32_t importNextCall(const Call& c, const BaseInput& in) {
  int32_t rc = callBestImport(c, in);
  if (rc != 0) return rc;
  _WorkPad* w = work(c.sp);
  auto* a = static_cast<_ImageAttr*>(w->ptr);
  // -1 marks the numeric attributes null and is kept; any other value becomes the 4-byte length.
  if (a->longLen != -1) a->longLen = 4;
  // Indicators are read at execute time, so they must match this row's strings.
  a->formatLen = static_cast<int32_t>(std::strlen(a->format));
  a->thumbnailLen = a->thumbnail.len;
  a->conversionLen = static_cast<int32_t>(std::strlen(a->conversion));
  auto* st = static_cast<USEStatementHandle>(w->hstmt);
  // Executes with whatever the bound records hold for this row.
  rc = _bestExecute(st);
  if (rc < 0) {
    setCatalogue(c.sqlstate, c.msgtext, "38624", 133, KMX0133E_msg);
    _iudfGetError(c.sp, c.msgtext);
    return rc;
  }
  // Commits each row on its own, so a later row's failure rolls back only work done after this
  // point.
  rc = _bestTransact(_bestScratchConnection(c.sp), SQL_COMMIT);
  if (rc < 0) {
    if (c.replace) {
      // A replacement reports the catalogue message and returns the driver's code; an import
      // reports through setError and returns -38627.
      setCatalogue(c.sqlstate, c.msgtext, "38627", 99, KMX0099E_msg, nullptr, true);
      _iudfGetError(c.sp, c.msgtext);
      return rc;
    }
    setError(c.sqlstate, c.msgtext, "38627", "");
    _iudfGetError(c.sp, c.msgtext);
    return -38627;
  }
  return 0;
}

// The common frame of every entry: the final call, the null checks, the first call, the
// entry's own steps (describe and import), the result and the release of a failed first call.
template <typename Steps>
void driveSteps(const Call& c, bool argsPresent, char* result, sqludf_nullind* resultInd, Steps steps) {
  // The final call only releases; the result indicator is left as the manager passed it.
  if (*c.type == SQLUDF_FINAL_CALL) {
    importLastCall(c);
    return;
  }
  *resultInd = -1;
  // A missing required argument reports 38600 and returns before any first-call work, so no work
  // record is built or touched.
  if (!argsPresent) {
    setCatalogue(c.sqlstate, c.msgtext, "38600", 101, KMX0101E_msg);
    return;
  }
  int32_t rc = 0;
  // The first call sets up and then runs the row's own steps.
  if (*c.type == SQLUDF_FIRST_CALL) rc = importFirstCall(c);
  if (rc == 0) rc = steps();
  if (rc == 0) {
    // Copies 199 bytes of the zero-filled handle buffer, so the result buffer must hold 199.
    std::memcpy(result, static_cast<MISC*>(work(c.sp)->handlep)->handle, 199);
    *resultInd = 0;
    return;
  }
  // Only a failed first call releases here. A failure on a later row keeps the records for the
  // rows that follow and for the final call, which rolls back because errDetected is set.
  if (*c.type == SQLUDF_FIRST_CALL) importLastCall(c);
}

// Wraps driveSteps in trace entry and exit records built from the Call's trace fields, so the
// final call is traced as well.
template <typename Steps>
void drive(const Call& c, bool argsPresent, char* result, sqludf_nullind* resultInd, Steps steps) {
  kmx::iudf::traceEntry(c.sp, c.fn, c.inputs, c.fname, c.specname, c.inds.data(), c.inds.size(), c.type);
  driveSteps(c, argsPresent, result, resultInd, steps);
  kmx::iudf::traceExit(c.fn, c.sqlstate, c.msgtext);
}

using kmx::mediatrace::piece;

// Indicator 0 passes the comment, or the update entries' KMX_KEEP_COMMENT marker; any other
// indicator gives null.
const sqludf_lvarchar* commentOf(const sqludf_lvarchar* comment, const sqludf_nullind* ind) {
  return *ind == 0 ? comment : nullptr;
}

// The file conversion: input resolved as import file, the result described and imported.
int32_t convertFileAndImport(const Call& c, const std::string& file, const std::string& format,
                             const std::string& target, const std::string& options,
                             const std::string& targetFile, const sqludf_lvarchar* comment) {
  // Storage is 'X' when a target file is named, 'I' otherwise.
  const char storage = targetFile.empty() ? 'I' : 'X';
  char real[2001];
  // Operation 1 resolves the input as an import file.
  int32_t rc = _iResolveFilename(1, file.c_str(), real, c.sqlstate, c.msgtext);
  if (rc != 0) return rc;
  UDFFilename in;
  UDFFilename out;
  std::memset(&out, 0, sizeof out);
  std::snprintf(in.data, sizeof in.data, "%s", real);
  in.len = static_cast<int16_t>(std::strlen(in.data));
  bool outExisted = false;
  // Operation 2 resolves a store file, which is probed first so that a later failure removes it
  // only if this call created it.
  if (storage == 'X') {
    rc = _iResolveFilename(2, targetFile.c_str(), out.data, c.sqlstate, c.msgtext);
    if (rc != 0) return rc;
    out.len = static_cast<int16_t>(std::strlen(out.data));
    FILE* f = kmx::os::openRegularStream(out.data, "rb");
    outExisted = f != nullptr;
    if (f != nullptr) std::fclose(f);
  }
  // Example: no format and no target convert ASIS to ASIS; a format of GIF alone converts GIF to
  // GIF.
  std::string src = format.empty() ? std::string("ASIS") : format;
  std::string dst = target.empty() ? src : target;
  char srcBuf[9];
  char dstBuf[9];
  // snprintf cuts each name to 8 characters plus a terminator.
  std::snprintf(srcBuf, sizeof srcBuf, "%s", src.c_str());
  std::snprintf(dstBuf, sizeof dstBuf, "%s", dst.c_str());
  rc = _iConvertFile(&in, srcBuf, &out, dstBuf, storage, options.c_str(), c.sqlstate, c.msgtext, c.sp);
  // True only when the conversion succeeded and produced a file at a path other than the input's
  // that did not exist before.
  const bool wrote = rc == 0 && std::strcmp(out.data, in.data) != 0 && !outExisted;
  // Describes the converted file in the target format.
  if (rc == 0) rc = _iProcessFile(out.data, dstBuf, c.sqlstate, c.msgtext, c.sp);
  if (rc == 0) {
    // The output is a file this library resolved or wrote: its full path goes to the base core
    // as it stands (a temporary file is not on the import list).
    auto lv = lvarchar(out.data);
    rc = importNextCall(c, BaseInput{true, lv.get(), nullptr, storage, comment, true});
  }
  // Removes the converted file after a successful internal import, unless that file is the input
  // itself, and after any failure when this call created it. A successful 'X' import keeps its
  // store file.
  if ((rc == 0 && storage == 'I' && std::strcmp(out.data, in.data) != 0) || (rc != 0 && wrote))
    std::remove(out.data);
  return rc;
}

// The locator conversion: the content through a temporary file, converted and imported.
int32_t convertBlobAndImport(const Call& c, const sqludf_locator* content, const std::string& format,
                             const std::string& target, const std::string& options,
                             const std::string& targetFile, const sqludf_lvarchar* comment) {
  // Storage is 'X' when a target file is named, 'I' otherwise.
  const char storage = targetFile.empty() ? 'I' : 'X';
  UDFFilename out;
  std::memset(&out, 0, sizeof out);
  int32_t rc = 0;
  bool outExisted = false;
  if (storage == 'X') {
    rc = _iResolveFilename(2, targetFile.c_str(), out.data, c.sqlstate, c.msgtext);
    if (rc != 0) return rc;
    FILE* f = kmx::os::openRegularStream(out.data, "rb");
    outExisted = f != nullptr;
    if (f != nullptr) std::fclose(f);
  }
  // For 'I' the output stays zeroed here, so its length is 0 until the conversion sets a path.
  out.len = static_cast<int16_t>(std::strlen(out.data));
  std::string src = format.empty() ? std::string("ASIS") : format;
  std::string dst = target.empty() ? src : target;
  char srcBuf[9];
  char dstBuf[9];
  std::snprintf(srcBuf, sizeof srcBuf, "%s", src.c_str());
  std::snprintf(dstBuf, sizeof dstBuf, "%s", dst.c_str());
  rc = _iConvertBuffer(content, srcBuf, &out, dstBuf, storage, options.c_str(), c.sqlstate, c.msgtext, c.sp);
  // A conversion failure returns before the import, and no file is removed.
  if (rc != 0) return rc;
  auto lv = lvarchar(out.data);
  rc = importNextCall(c, BaseInput{true, lv.get(), nullptr, storage, comment, true});
  // An internal copy is removed whether or not the import succeeded; a store file is removed only
  // after a failure, and only when it did not exist before.
  if (storage == 'I' || (rc != 0 && !outExisted)) std::remove(out.data);
  return rc;
}

}  // namespace

// ---- shared pieces ------------------------------------------------------------------------

IUDF_EXPORT int32_t _iudfGetError(SCRATCHPAD* sp, char* msgtext) {
  // Reads the last diagnostic of the scratch connection and, when a work record exists, of its
  // statement, then extends msgtext in place. It always flags the statement as failed, so every
  // report through it ends in a rollback on release.
  _WorkPad* w = _iWorkPad(sp);
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR text[1126] = {};
  SQLSMALLINT len = 0;
  int32_t rc = _bestGetError(_bestScratchConnection(sp),
                             w != nullptr ? static_cast<USEStatementHandle>(w->hstmt) : nullptr, state,
                             &native, text, sizeof text - 1, &len);
  if (msgtext != nullptr && native == kDuplicateKey) {
    // A staging insert met another statement's change of the object, staged under the same
    // change identity (an import's identity is never another's): that one is left to finish.
    std::snprintf(msgtext, SQLUDF_MSGTEXT_LEN + 1, "%s", KMX_CHANGE_IN_FLIGHT_TEXT);
  } else if (msgtext != nullptr && !kmx::mediaudf::reportNoAnswer(state, native, rc, msgtext)) {
    char detail[64];
    // Example: native 5 and state HY000 append " sqlcode=5 clistate=`HY000' " followed by the
    // driver's text.
    std::snprintf(detail, sizeof detail, " sqlcode=%d clistate=`%s' ", static_cast<int>(native),
                  reinterpret_cast<char*>(state));
    std::string m = std::string(msgtext) + detail + reinterpret_cast<char*>(text);
    // msgtext holds SQLUDF_MSGTEXT_LEN characters and a terminator, so longer text is cut.
    if (m.size() > SQLUDF_MSGTEXT_LEN) m.resize(SQLUDF_MSGTEXT_LEN);
    std::memcpy(msgtext, m.c_str(), m.size() + 1);
  }
  if (w != nullptr) w->errDetected = 1;
  return rc;
}

namespace kmx::iudf {

// Reports a failed fetch as 38626. No row gives the no-row message and flags the error here; any
// other code appends the driver's detail, which flags it.
void fetchFailed(SCRATCHPAD* sp, int32_t rc, char* sqlstate, char* msgtext) {
  if (rc != SQL_NO_DATA_FOUND) {
    setCatalogue(sqlstate, msgtext, "38626", 133, KMX0133E_msg);
    _iudfGetError(sp, msgtext);
    return;
  }
  kmx::mediaudf::setNoRow(sqlstate, msgtext, "38626");
  if (_WorkPad* w = _iWorkPad(sp)) w->errDetected = 1;
}

}  // namespace kmx::iudf

// Maps an operation to the base library's resolver for the RQLIMAGE extender: 1 import file, 2
// store file, 3 export file, 4 temporary file, for which name is not used. The path the resolver
// allocates is copied into out and freed.
IUDF_EXPORT int32_t _iResolveFilename(int32_t operation, const char* name, char* out, char* sqlstate,
                                      char* msgtext) {
  unsigned char* real = nullptr;
  int16_t rc = 0;
  switch (operation) {
    case 1:
      rc = _bestResolveImportFile(u("RQLIMAGE"), u(name), &real, sqlstate, msgtext);
      break;
    case 2:
      rc = _bestResolveStoreFile(u("RQLIMAGE"), u(name), &real, sqlstate, msgtext);
      break;
    case 3:
      rc = _bestResolveExportFile(u("RQLIMAGE"), u(name), &real, sqlstate, msgtext);
      break;
    case 4:
      rc = _bestResolveTempFile(u("RQLIMAGE"), &real, sqlstate, msgtext);
      break;
    default: {
      std::string op = std::to_string(operation);
      // An unknown operation reports 38677 naming the number.
      setCatalogue(sqlstate, msgtext, "38677", 129, KMX0129E_msg, op.c_str());
      return -11999;
    }
  }
  // A zero code without a path still fails, with -11999; std::free on null does nothing.
  if (rc != 0 || real == nullptr) {
    std::free(real);
    return rc != 0 ? rc : -11999;
  }
  // Copies at most 2000 characters, so out must hold 2001; the callers' real buffers do.
  std::snprintf(out, 2001, "%s", reinterpret_cast<char*>(real));
  std::free(real);
  return 0;
}

// ---- the import entries -------------------------------------------------------------------

#define IUDF_TAIL                                                                         \
  char *sqlstate, const char *fname, const char *specname, char *msgtext, SCRATCHPAD *sp, \
      const sqludf_call_type *call, const sqludf_dbinfo *dbinfo

namespace {

// Required arguments are database, file and storage; format and comment may be null. Each row
// resolves the file as an import file and describes it with the optional format, which is null
// when empty. It then imports the file under the name the user gave, with storage 1 as 'I' and any
// other value as 'X'.
void entryFileWithoutFormatConversion(bool replace, const char* db, const sqludf_lvarchar* file,
                                      const char* format, const int32_t* storage,
                                      const sqludf_lvarchar* comment, char* result,
                                      const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
                                      const sqludf_nullind* formatInd, const sqludf_nullind* storageInd,
                                      const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                                      IUDF_TAIL) {
  (void)fname;
  (void)specname;
  // Trace fields are filled in after construction, before drive reads them.
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 15 : 26;
  c.inputs = {piece(db, dbInd), piece(file, fileInd), piece(format, formatInd), piece(storage, storageInd),
              piece(comment, commentInd)};
  c.inds = {*dbInd, *fileInd, *formatInd, *storageInd, *commentInd};
  c.fname = fname;
  c.specname = specname;
  drive(c, *dbInd == 0 && *fileInd == 0 && *storageInd == 0, result, resultInd, [&]() -> int32_t {
    const std::string name = text(file, *fileInd);
    char real[2001];
    int32_t rc = _iResolveFilename(1, name.c_str(), real, sqlstate, msgtext);
    if (rc != 0) return rc;
    const std::string fmt = cut(format, *formatInd, 8);
    // The resolved path serves only the description; importNextCall gets the name as typed and the
    // core resolves it.
    rc = _iProcessFile(real, fmt.empty() ? nullptr : fmt.c_str(), sqlstate, msgtext, sp);
    if (rc != 0) return rc;
    return importNextCall(
        c, BaseInput{true, file, nullptr, *storage == 1 ? 'I' : 'X', commentOf(comment, commentInd)});
  });
}

// Required arguments are database and file. Format and target are cut to 8 characters and options
// to 100 before convertFileAndImport runs.
void entryFileWithFormatConversionOptions(
    bool replace, const char* db, const sqludf_lvarchar* file, const char* format, const char* target,
    const char* options, const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* dbInd, const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* optionsInd, const sqludf_nullind* targetFileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  (void)fname;
  (void)specname;
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 16 : 24;
  c.inputs = {piece(db, dbInd),          piece(file, fileInd),       piece(format, formatInd),
              piece(target, targetInd),  piece(options, optionsInd), piece(targetFile, targetFileInd),
              piece(comment, commentInd)};
  c.inds = {*dbInd, *fileInd, *formatInd, *targetInd, *optionsInd, *targetFileInd, *commentInd};
  c.fname = fname;
  c.specname = specname;
  drive(c, *dbInd == 0 && *fileInd == 0, result, resultInd, [&]() -> int32_t {
    return convertFileAndImport(c, text(file, *fileInd), cut(format, *formatInd, 8),
                                cut(target, *targetInd, 8), cut(options, *optionsInd, 100),
                                text(targetFile, *targetFileInd), commentOf(comment, commentInd));
  });
}

// Forwards null options with an indicator of -1, so cut yields empty options and the trace records
// them as null.
void entryFileWithFormatConversion(bool replace, const char* db, const sqludf_lvarchar* file,
                                   const char* format, const char* target, const sqludf_lvarchar* targetFile,
                                   const sqludf_lvarchar* comment, char* result, const sqludf_nullind* dbInd,
                                   const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
                                   const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd,
                                   const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  const sqludf_nullind absent = -1;
  entryFileWithFormatConversionOptions(replace, db, file, format, target, nullptr, targetFile, comment,
                                       result, dbInd, fileInd, formatInd, targetInd, &absent, targetFileInd,
                                       commentInd, resultInd, sqlstate, fname, specname, msgtext, sp, call,
                                       dbinfo);
}

// Required arguments are database, file and storage. Each row describes the image from the user's
// attribute text and thumbnail, each passed as null when its indicator is not 0, and then imports
// the file under the name the user gave.
void entryFileWithUserSuppliedFormat(bool replace, const char* db, const sqludf_lvarchar* file,
                                     const int32_t* storage, const sqludf_lvarchar* comment,
                                     const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
                                     char* result, const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
                                     const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
                                     const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd,
                                     sqludf_nullind* resultInd, IUDF_TAIL) {
  (void)fname;
  (void)specname;
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 17 : 25;
  c.inputs = {piece(db, dbInd),           piece(file, fileInd),   piece(storage, storageInd),
              piece(comment, commentInd), piece(attrs, attrsInd), piece(thumbnail, thumbnailInd)};
  c.inds = {*dbInd, *fileInd, *storageInd, *commentInd, *attrsInd, *thumbnailInd};
  c.fname = fname;
  c.specname = specname;
  drive(c, *dbInd == 0 && *fileInd == 0 && *storageInd == 0, result, resultInd, [&]() -> int32_t {
    _iUserHeader(*attrsInd == 0 ? attrs : nullptr, *thumbnailInd == 0 ? thumbnail : nullptr, sqlstate,
                 msgtext, sp);
    return importNextCall(
        c, BaseInput{true, file, nullptr, *storage == 1 ? 'I' : 'X', commentOf(comment, commentInd)});
  });
}

// Required arguments are database, content and last. A nonzero last describes the content from the
// locator; zero describes the image as pending through _iInterimHeader. A non-empty file name
// stores externally as 'X', otherwise storage is internal as 'I'.
void entryBufferWithoutFormatConversion(bool replace, const char* db, const sqludf_locator* content,
                                        const char* format, const int32_t* last, const sqludf_lvarchar* file,
                                        const sqludf_lvarchar* comment, char* result,
                                        const sqludf_nullind* dbInd, const sqludf_nullind* contentInd,
                                        const sqludf_nullind* formatInd, const sqludf_nullind* lastInd,
                                        const sqludf_nullind* fileInd, const sqludf_nullind* commentInd,
                                        sqludf_nullind* resultInd, IUDF_TAIL) {
  (void)fname;
  (void)specname;
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 18 : 23;
  c.inputs = {piece(db, dbInd),     piece(content, contentInd), piece(format, formatInd),
              piece(last, lastInd), piece(file, fileInd),       piece(comment, commentInd)};
  c.inds = {*dbInd, *contentInd, *formatInd, *lastInd, *fileInd, *commentInd};
  c.fname = fname;
  c.specname = specname;
  drive(c, *dbInd == 0 && *contentInd == 0 && *lastInd == 0, result, resultInd, [&]() -> int32_t {
    const std::string fmt = cut(format, *formatInd, 8);
    const bool external = !text(file, *fileInd).empty();
    int32_t rc = *last != 0
                     ? _iProcessBuffer(content, fmt.empty() ? nullptr : fmt.c_str(), sqlstate, msgtext, sp)
                     : _iInterimHeader(fmt.empty() ? nullptr : fmt.c_str(), sqlstate, msgtext, sp);
    if (rc != 0) return rc;
    return importNextCall(c, BaseInput{false, external ? file : nullptr, content, external ? 'X' : 'I',
                                       commentOf(comment, commentInd)});
  });
}

// With a nonzero last, the content is converted through a temporary or store file with no options.
// Otherwise the image is described as pending and the content imported unconverted, into
// targetFile when one is named.
void entryBufferWithFormatConversion(bool replace, const char* db, const sqludf_locator* content,
                                     const char* format, const int32_t* last, const char* target,
                                     const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment,
                                     char* result, const sqludf_nullind* dbInd,
                                     const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
                                     const sqludf_nullind* lastInd, const sqludf_nullind* targetInd,
                                     const sqludf_nullind* targetFileInd, const sqludf_nullind* commentInd,
                                     sqludf_nullind* resultInd, IUDF_TAIL) {
  (void)fname;
  (void)specname;
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 19 : 21;
  c.inputs = {piece(db, dbInd),          piece(content, contentInd), piece(format, formatInd),
              piece(last, lastInd),      piece(target, targetInd),   piece(targetFile, targetFileInd),
              piece(comment, commentInd)};
  c.inds = {*dbInd, *contentInd, *formatInd, *lastInd, *targetInd, *targetFileInd, *commentInd};
  c.fname = fname;
  c.specname = specname;
  drive(c, *dbInd == 0 && *contentInd == 0 && *lastInd == 0, result, resultInd, [&]() -> int32_t {
    const std::string fmt = cut(format, *formatInd, 8);
    const std::string tfile = text(targetFile, *targetFileInd);
    if (*last != 0)
      return convertBlobAndImport(c, content, fmt, cut(target, *targetInd, 8), std::string(), tfile,
                                  commentOf(comment, commentInd));
    int32_t rc = _iInterimHeader(fmt.empty() ? nullptr : fmt.c_str(), sqlstate, msgtext, sp);
    if (rc != 0) return rc;
    return importNextCall(c, BaseInput{false, tfile.empty() ? nullptr : targetFile, content,
                                       tfile.empty() ? 'I' : 'X', commentOf(comment, commentInd)});
  });
}

void entryBufferWithUserSuppliedFormat(bool replace, const char* db, const sqludf_locator* content,
                                       const int32_t* last, const sqludf_lvarchar* file,
                                       const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs,
                                       const sqludf_lvarchar* thumbnail, char* result,
                                       const sqludf_nullind* dbInd, const sqludf_nullind* contentInd,
                                       const sqludf_nullind* lastInd, const sqludf_nullind* fileInd,
                                       const sqludf_nullind* commentInd, const sqludf_nullind* attrsInd,
                                       const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
                                       IUDF_TAIL) {
  (void)fname;
  (void)specname;
  (void)last;
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 20 : 22;
  c.inputs = {piece(db, dbInd),
              piece(content, contentInd),
              piece(last, lastInd),
              piece(file, fileInd),
              piece(comment, commentInd),
              piece(attrs, attrsInd),
              piece(thumbnail, thumbnailInd)};
  c.inds = {*dbInd, *contentInd, *lastInd, *fileInd, *commentInd, *attrsInd, *thumbnailInd};
  c.fname = fname;
  c.specname = specname;
  // The content comes from the locator; a non-empty file name makes the storage external.
  drive(c, *dbInd == 0 && *contentInd == 0 && *lastInd == 0, result, resultInd, [&]() -> int32_t {
    const bool external = !text(file, *fileInd).empty();
    _iUserHeader(*attrsInd == 0 ? attrs : nullptr, *thumbnailInd == 0 ? thumbnail : nullptr, sqlstate,
                 msgtext, sp);
    return importNextCall(c, BaseInput{false, external ? file : nullptr, content, external ? 'X' : 'I',
                                       commentOf(comment, commentInd)});
  });
}

// Describes the content from the locator on every row, because this entry has no last argument.
void entryLocatorWithoutFormatConversion(bool replace, const char* db, const sqludf_locator* content,
                                         const char* format, const sqludf_lvarchar* file,
                                         const sqludf_lvarchar* comment, char* result,
                                         const sqludf_nullind* dbInd, const sqludf_nullind* contentInd,
                                         const sqludf_nullind* formatInd, const sqludf_nullind* fileInd,
                                         const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                                         IUDF_TAIL) {
  (void)fname;
  (void)specname;
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 35 : 32;
  c.inputs = {piece(db, dbInd), piece(content, contentInd), piece(format, formatInd), piece(file, fileInd),
              piece(comment, commentInd)};
  c.inds = {*dbInd, *contentInd, *formatInd, *fileInd, *commentInd};
  c.fname = fname;
  c.specname = specname;
  drive(c, *dbInd == 0 && *contentInd == 0, result, resultInd, [&]() -> int32_t {
    const std::string fmt = cut(format, *formatInd, 8);
    const bool external = !text(file, *fileInd).empty();
    int32_t rc = _iProcessBuffer(content, fmt.empty() ? nullptr : fmt.c_str(), sqlstate, msgtext, sp);
    if (rc != 0) return rc;
    return importNextCall(c, BaseInput{false, external ? file : nullptr, content, external ? 'X' : 'I',
                                       commentOf(comment, commentInd)});
  });
}

// Converts the locator's content through convertBlobAndImport with the given options, cut to 100
// characters.
void entryLocatorWithFormatConversionOptions(
    bool replace, const char* db, const sqludf_locator* content, const char* format, const char* target,
    const char* options, const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* dbInd, const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* optionsInd, const sqludf_nullind* targetFileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  (void)fname;
  (void)specname;
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 33 : 30;
  c.inputs = {piece(db, dbInd),          piece(content, contentInd), piece(format, formatInd),
              piece(target, targetInd),  piece(options, optionsInd), piece(targetFile, targetFileInd),
              piece(comment, commentInd)};
  c.inds = {*dbInd, *contentInd, *formatInd, *targetInd, *optionsInd, *targetFileInd, *commentInd};
  c.fname = fname;
  c.specname = specname;
  drive(c, *dbInd == 0 && *contentInd == 0, result, resultInd, [&]() -> int32_t {
    return convertBlobAndImport(c, content, cut(format, *formatInd, 8), cut(target, *targetInd, 8),
                                cut(options, *optionsInd, 100), text(targetFile, *targetFileInd),
                                commentOf(comment, commentInd));
  });
}

// Forwards null options with an indicator of -1 under the options entry's trace numbers.
void entryLocatorWithFormatConversion(bool replace, const char* db, const sqludf_locator* content,
                                      const char* format, const char* target,
                                      const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment,
                                      char* result, const sqludf_nullind* dbInd,
                                      const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
                                      const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd,
                                      const sqludf_nullind* commentInd, sqludf_nullind* resultInd,
                                      IUDF_TAIL) {
  const sqludf_nullind absent = -1;
  entryLocatorWithFormatConversionOptions(replace, db, content, format, target, nullptr, targetFile, comment,
                                          result, dbInd, contentInd, formatInd, targetInd, &absent,
                                          targetFileInd, commentInd, resultInd, sqlstate, fname, specname,
                                          msgtext, sp, call, dbinfo);
}

// An import resolves the file name as a store file (operation 2) and passes the full path. Storage
// is 'X' exactly when a name was given.
void entryLocatorWithUserSuppliedAttributes(bool replace, const char* db, const sqludf_locator* content,
                                            const sqludf_lvarchar* file, const sqludf_lvarchar* comment,
                                            const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
                                            char* result, const sqludf_nullind* dbInd,
                                            const sqludf_nullind* contentInd, const sqludf_nullind* fileInd,
                                            const sqludf_nullind* commentInd, const sqludf_nullind* attrsInd,
                                            const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
                                            IUDF_TAIL) {
  (void)fname;
  (void)specname;
  Call c{db, sqlstate, msgtext, sp, call, dbinfo, replace, 0, {}, {}, nullptr, nullptr};
  c.fn = replace ? 34 : 31;
  c.inputs = {piece(db, dbInd),           piece(content, contentInd), piece(file, fileInd),
              piece(comment, commentInd), piece(attrs, attrsInd),     piece(thumbnail, thumbnailInd)};
  c.inds = {*dbInd, *contentInd, *fileInd, *commentInd, *attrsInd, *thumbnailInd};
  c.fname = fname;
  c.specname = specname;
  drive(c, *dbInd == 0 && *contentInd == 0, result, resultInd, [&]() -> int32_t {
    const std::string name = text(file, *fileInd);
    std::unique_ptr<sqludf_lvarchar> resolved;
    // A replacement hands the base core the name as typed (it resolves it as a store file).
    if (!name.empty() && replace) resolved = lvarchar(name);
    if (!name.empty() && !replace) {
      char real[2001];
      int32_t rc = _iResolveFilename(2, name.c_str(), real, sqlstate, msgtext);
      if (rc != 0) return rc;
      resolved = lvarchar(real);
    }
    _iUserHeader(*attrsInd == 0 ? attrs : nullptr, *thumbnailInd == 0 ? thumbnail : nullptr, sqlstate,
                 msgtext, sp);
    return importNextCall(
        c, BaseInput{false, resolved.get(), content, resolved ? 'X' : 'I', commentOf(comment, commentInd)});
  });
}

}  // namespace

// ---- the exported entries: imports, replacements and updates ----------------------------

IUDF_EXPORT void _dbiImportFromFileWithoutFormatConversion(
    const char* db, const sqludf_lvarchar* file, const char* format, const int32_t* storage,
    const sqludf_lvarchar* comment, char* result, const sqludf_nullind* dbInd, const sqludf_nullind* fileInd,
    const sqludf_nullind* formatInd, const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  // Imports pass false and the database name.
  entryFileWithoutFormatConversion(false, db, file, format, storage, comment, result, dbInd, fileInd,
                                   formatInd, storageInd, commentInd, resultInd, sqlstate, fname, specname,
                                   msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromFileWithFormatConversionOptions(
    const char* db, const sqludf_lvarchar* file, const char* format, const char* target, const char* options,
    const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* dbInd, const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* optionsInd, const sqludf_nullind* targetFileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryFileWithFormatConversionOptions(false, db, file, format, target, options, targetFile, comment, result,
                                       dbInd, fileInd, formatInd, targetInd, optionsInd, targetFileInd,
                                       commentInd, resultInd, sqlstate, fname, specname, msgtext, sp, call,
                                       dbinfo);
}

IUDF_EXPORT void _dbiImportFromFileWithFormatConversion(
    const char* db, const sqludf_lvarchar* file, const char* format, const char* target,
    const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* dbInd, const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd, const sqludf_nullind* commentInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  entryFileWithFormatConversion(false, db, file, format, target, targetFile, comment, result, dbInd, fileInd,
                                formatInd, targetInd, targetFileInd, commentInd, resultInd, sqlstate, fname,
                                specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromFileWithUserSuppliedFormat(
    const char* db, const sqludf_lvarchar* file, const int32_t* storage, const sqludf_lvarchar* comment,
    const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail, char* result, const sqludf_nullind* dbInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* storageInd, const sqludf_nullind* commentInd,
    const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
    IUDF_TAIL) {
  entryFileWithUserSuppliedFormat(false, db, file, storage, comment, attrs, thumbnail, result, dbInd, fileInd,
                                  storageInd, commentInd, attrsInd, thumbnailInd, resultInd, sqlstate, fname,
                                  specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromBufferWithoutFormatConversion(
    const char* db, const sqludf_locator* content, const char* format, const int32_t* last,
    const sqludf_lvarchar* file, const sqludf_lvarchar* comment, char* result, const sqludf_nullind* dbInd,
    const sqludf_nullind* contentInd, const sqludf_nullind* formatInd, const sqludf_nullind* lastInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryBufferWithoutFormatConversion(false, db, content, format, last, file, comment, result, dbInd,
                                     contentInd, formatInd, lastInd, fileInd, commentInd, resultInd, sqlstate,
                                     fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromBufferWithFormatConversion(
    const char* db, const sqludf_locator* content, const char* format, const int32_t* last,
    const char* target, const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* dbInd, const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* lastInd, const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryBufferWithFormatConversion(false, db, content, format, last, target, targetFile, comment, result,
                                  dbInd, contentInd, formatInd, lastInd, targetInd, targetFileInd, commentInd,
                                  resultInd, sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromBufferWithUserSuppliedFormat(
    const char* db, const sqludf_locator* content, const int32_t* last, const sqludf_lvarchar* file,
    const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
    char* result, const sqludf_nullind* dbInd, const sqludf_nullind* contentInd,
    const sqludf_nullind* lastInd, const sqludf_nullind* fileInd, const sqludf_nullind* commentInd,
    const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
    IUDF_TAIL) {
  entryBufferWithUserSuppliedFormat(false, db, content, last, file, comment, attrs, thumbnail, result, dbInd,
                                    contentInd, lastInd, fileInd, commentInd, attrsInd, thumbnailInd,
                                    resultInd, sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromLocatorWithoutFormatConversion(
    const char* db, const sqludf_locator* content, const char* format, const sqludf_lvarchar* file,
    const sqludf_lvarchar* comment, char* result, const sqludf_nullind* dbInd,
    const sqludf_nullind* contentInd, const sqludf_nullind* formatInd, const sqludf_nullind* fileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryLocatorWithoutFormatConversion(false, db, content, format, file, comment, result, dbInd, contentInd,
                                      formatInd, fileInd, commentInd, resultInd, sqlstate, fname, specname,
                                      msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromLocatorWithFormatConversionOptions(
    const char* db, const sqludf_locator* content, const char* format, const char* target,
    const char* options, const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* dbInd, const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* optionsInd, const sqludf_nullind* targetFileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryLocatorWithFormatConversionOptions(false, db, content, format, target, options, targetFile, comment,
                                          result, dbInd, contentInd, formatInd, targetInd, optionsInd,
                                          targetFileInd, commentInd, resultInd, sqlstate, fname, specname,
                                          msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromLocatorWithFormatConversion(
    const char* db, const sqludf_locator* content, const char* format, const char* target,
    const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* dbInd, const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd, const sqludf_nullind* commentInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  entryLocatorWithFormatConversion(false, db, content, format, target, targetFile, comment, result, dbInd,
                                   contentInd, formatInd, targetInd, targetFileInd, commentInd, resultInd,
                                   sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiImportFromLocatorWithUserSuppliedAttributes(
    const char* db, const sqludf_locator* content, const sqludf_lvarchar* file,
    const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
    char* result, const sqludf_nullind* dbInd, const sqludf_nullind* contentInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* commentInd, const sqludf_nullind* attrsInd,
    const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryLocatorWithUserSuppliedAttributes(false, db, content, file, comment, attrs, thumbnail, result, dbInd,
                                         contentInd, fileInd, commentInd, attrsInd, thumbnailInd, resultInd,
                                         sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromFileWithoutFormatConversion(
    const char* handle, const sqludf_lvarchar* file, const char* format, const int32_t* storage,
    const sqludf_lvarchar* comment, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* formatInd, const sqludf_nullind* storageInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  // Replacements pass true and the old handle in the database slot, which updateFirstCall decodes.
  entryFileWithoutFormatConversion(true, handle, file, format, storage, comment, result, handleInd, fileInd,
                                   formatInd, storageInd, commentInd, resultInd, sqlstate, fname, specname,
                                   msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromFileWithFormatConversionOptions(
    const char* handle, const sqludf_lvarchar* file, const char* format, const char* target,
    const char* options, const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* optionsInd, const sqludf_nullind* targetFileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryFileWithFormatConversionOptions(true, handle, file, format, target, options, targetFile, comment,
                                       result, handleInd, fileInd, formatInd, targetInd, optionsInd,
                                       targetFileInd, commentInd, resultInd, sqlstate, fname, specname,
                                       msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromFileWithFormatConversion(
    const char* handle, const sqludf_lvarchar* file, const char* format, const char* target,
    const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd, const sqludf_nullind* commentInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  entryFileWithFormatConversion(true, handle, file, format, target, targetFile, comment, result, handleInd,
                                fileInd, formatInd, targetInd, targetFileInd, commentInd, resultInd, sqlstate,
                                fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromFileWithUserSuppliedFormat(
    const char* handle, const sqludf_lvarchar* file, const int32_t* storage, const sqludf_lvarchar* comment,
    const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* fileInd, const sqludf_nullind* storageInd,
    const sqludf_nullind* commentInd, const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  entryFileWithUserSuppliedFormat(true, handle, file, storage, comment, attrs, thumbnail, result, handleInd,
                                  fileInd, storageInd, commentInd, attrsInd, thumbnailInd, resultInd,
                                  sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromBufferWithoutFormatConversion(
    const char* handle, const sqludf_locator* content, const char* format, const int32_t* last,
    const sqludf_lvarchar* file, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* lastInd, const sqludf_nullind* fileInd, const sqludf_nullind* commentInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  entryBufferWithoutFormatConversion(true, handle, content, format, last, file, comment, result, handleInd,
                                     contentInd, formatInd, lastInd, fileInd, commentInd, resultInd, sqlstate,
                                     fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromBufferWithFormatConversion(
    const char* handle, const sqludf_locator* content, const char* format, const int32_t* last,
    const char* target, const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* lastInd, const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryBufferWithFormatConversion(true, handle, content, format, last, target, targetFile, comment, result,
                                  handleInd, contentInd, formatInd, lastInd, targetInd, targetFileInd,
                                  commentInd, resultInd, sqlstate, fname, specname, msgtext, sp, call,
                                  dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromBufferWithUserSuppliedFormat(
    const char* handle, const sqludf_locator* content, const int32_t* last, const sqludf_lvarchar* file,
    const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
    char* result, const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
    const sqludf_nullind* lastInd, const sqludf_nullind* fileInd, const sqludf_nullind* commentInd,
    const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
    IUDF_TAIL) {
  entryBufferWithUserSuppliedFormat(true, handle, content, last, file, comment, attrs, thumbnail, result,
                                    handleInd, contentInd, lastInd, fileInd, commentInd, attrsInd,
                                    thumbnailInd, resultInd, sqlstate, fname, specname, msgtext, sp, call,
                                    dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromLocatorWithoutFormatConversion(
    const char* handle, const sqludf_locator* content, const char* format, const sqludf_lvarchar* file,
    const sqludf_lvarchar* comment, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* contentInd, const sqludf_nullind* formatInd, const sqludf_nullind* fileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryLocatorWithoutFormatConversion(true, handle, content, format, file, comment, result, handleInd,
                                      contentInd, formatInd, fileInd, commentInd, resultInd, sqlstate, fname,
                                      specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromLocatorWithFormatConversionOptions(
    const char* handle, const sqludf_locator* content, const char* format, const char* target,
    const char* options, const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* optionsInd, const sqludf_nullind* targetFileInd,
    const sqludf_nullind* commentInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryLocatorWithFormatConversionOptions(true, handle, content, format, target, options, targetFile, comment,
                                          result, handleInd, contentInd, formatInd, targetInd, optionsInd,
                                          targetFileInd, commentInd, resultInd, sqlstate, fname, specname,
                                          msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromLocatorWithFormatConversion(
    const char* handle, const sqludf_locator* content, const char* format, const char* target,
    const sqludf_lvarchar* targetFile, const sqludf_lvarchar* comment, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* contentInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd, const sqludf_nullind* commentInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  entryLocatorWithFormatConversion(true, handle, content, format, target, targetFile, comment, result,
                                   handleInd, contentInd, formatInd, targetInd, targetFileInd, commentInd,
                                   resultInd, sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiReplaceFromLocatorWithUserSuppliedAttributes(
    const char* handle, const sqludf_locator* content, const sqludf_lvarchar* file,
    const sqludf_lvarchar* comment, const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail,
    char* result, const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* commentInd, const sqludf_nullind* attrsInd,
    const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  entryLocatorWithUserSuppliedAttributes(true, handle, content, file, comment, attrs, thumbnail, result,
                                         handleInd, contentInd, fileInd, commentInd, attrsInd, thumbnailInd,
                                         resultInd, sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromFileWithoutFormatConversion(
    const char* handle, const sqludf_lvarchar* file, const char* format, const int32_t* storage, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* fileInd, const sqludf_nullind* formatInd,
    const sqludf_nullind* storageInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  // Updates take no comment. They pass KMX_KEEP_COMMENT with indicator 0, so commentOf forwards
  // the marker and the stored comment is kept.
  const sqludf_nullind keep = 0;
  _dbiReplaceFromFileWithoutFormatConversion(handle, file, format, storage, KMX_KEEP_COMMENT, result,
                                             handleInd, fileInd, formatInd, storageInd, &keep, resultInd,
                                             sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromFileWithFormatConversionOptions(
    const char* handle, const sqludf_lvarchar* file, const char* format, const char* target,
    const char* options, const sqludf_lvarchar* targetFile, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* formatInd, const sqludf_nullind* targetInd,
    const sqludf_nullind* optionsInd, const sqludf_nullind* targetFileInd, sqludf_nullind* resultInd,
    IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  _dbiReplaceFromFileWithFormatConversionOptions(handle, file, format, target, options, targetFile,
                                                 KMX_KEEP_COMMENT, result, handleInd, fileInd, formatInd,
                                                 targetInd, optionsInd, targetFileInd, &keep, resultInd,
                                                 sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromFileWithFormatConversion(
    const char* handle, const sqludf_lvarchar* file, const char* format, const char* target,
    const sqludf_lvarchar* targetFile, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* formatInd, const sqludf_nullind* targetInd,
    const sqludf_nullind* targetFileInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  // Options are absent for this entry, so both the null pointer and indicator -1 are passed.
  const sqludf_nullind absent = -1;
  _dbiReplaceFromFileWithFormatConversionOptions(handle, file, format, target, nullptr, targetFile,
                                                 KMX_KEEP_COMMENT, result, handleInd, fileInd, formatInd,
                                                 targetInd, &absent, targetFileInd, &keep, resultInd,
                                                 sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromFileWithUserSuppliedFormat(
    const char* handle, const sqludf_lvarchar* file, const int32_t* storage, const sqludf_lvarchar* attrs,
    const sqludf_lvarchar* thumbnail, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* storageInd, const sqludf_nullind* attrsInd,
    const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  _dbiReplaceFromFileWithUserSuppliedFormat(handle, file, storage, KMX_KEEP_COMMENT, attrs, thumbnail, result,
                                            handleInd, fileInd, storageInd, &keep, attrsInd, thumbnailInd,
                                            resultInd, sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromBufferWithoutFormatConversion(
    const char* handle, const sqludf_locator* content, const char* format, const int32_t* last,
    const sqludf_lvarchar* file, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* contentInd, const sqludf_nullind* formatInd, const sqludf_nullind* lastInd,
    const sqludf_nullind* fileInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  // Same pattern: the keep marker with indicator 0 takes the comment's place.
  _dbiReplaceFromBufferWithoutFormatConversion(
      handle, content, format, last, file, KMX_KEEP_COMMENT, result, handleInd, contentInd, formatInd,
      lastInd, fileInd, &keep, resultInd, sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromBufferWithFormatConversion(
    const char* handle, const sqludf_locator* content, const char* format, const int32_t* last,
    const char* target, const sqludf_lvarchar* targetFile, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* contentInd, const sqludf_nullind* formatInd, const sqludf_nullind* lastInd,
    const sqludf_nullind* targetInd, const sqludf_nullind* targetFileInd, sqludf_nullind* resultInd,
    IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  _dbiReplaceFromBufferWithFormatConversion(handle, content, format, last, target, targetFile,
                                            KMX_KEEP_COMMENT, result, handleInd, contentInd, formatInd,
                                            lastInd, targetInd, targetFileInd, &keep, resultInd, sqlstate,
                                            fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromBufferWithUserSuppliedFormat(
    const char* handle, const sqludf_locator* content, const int32_t* last, const sqludf_lvarchar* file,
    const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* contentInd, const sqludf_nullind* lastInd,
    const sqludf_nullind* fileInd, const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd,
    sqludf_nullind* resultInd, IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  _dbiReplaceFromBufferWithUserSuppliedFormat(handle, content, last, file, KMX_KEEP_COMMENT, attrs, thumbnail,
                                              result, handleInd, contentInd, lastInd, fileInd, &keep,
                                              attrsInd, thumbnailInd, resultInd, sqlstate, fname, specname,
                                              msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromLocatorWithoutFormatConversion(
    const char* handle, const sqludf_locator* content, const char* format, const sqludf_lvarchar* file,
    char* result, const sqludf_nullind* handleInd, const sqludf_nullind* contentInd,
    const sqludf_nullind* formatInd, const sqludf_nullind* fileInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  _dbiReplaceFromLocatorWithoutFormatConversion(handle, content, format, file, KMX_KEEP_COMMENT, result,
                                                handleInd, contentInd, formatInd, fileInd, &keep, resultInd,
                                                sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromLocatorWithFormatConversionOptions(
    const char* handle, const sqludf_locator* content, const char* format, const char* target,
    const char* options, const sqludf_lvarchar* targetFile, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* contentInd, const sqludf_nullind* formatInd, const sqludf_nullind* targetInd,
    const sqludf_nullind* optionsInd, const sqludf_nullind* targetFileInd, sqludf_nullind* resultInd,
    IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  _dbiReplaceFromLocatorWithFormatConversionOptions(
      handle, content, format, target, options, targetFile, KMX_KEEP_COMMENT, result, handleInd, contentInd,
      formatInd, targetInd, optionsInd, targetFileInd, &keep, resultInd, sqlstate, fname, specname, msgtext,
      sp, call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromLocatorWithFormatConversion(
    const char* handle, const sqludf_locator* content, const char* format, const char* target,
    const sqludf_lvarchar* targetFile, char* result, const sqludf_nullind* handleInd,
    const sqludf_nullind* contentInd, const sqludf_nullind* formatInd, const sqludf_nullind* targetInd,
    const sqludf_nullind* targetFileInd, sqludf_nullind* resultInd, IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  const sqludf_nullind absent = -1;
  // The null options and the keep marker are both forwarded to the replacement entry with options.
  _dbiReplaceFromLocatorWithFormatConversionOptions(
      handle, content, format, target, nullptr, targetFile, KMX_KEEP_COMMENT, result, handleInd, contentInd,
      formatInd, targetInd, &absent, targetFileInd, &keep, resultInd, sqlstate, fname, specname, msgtext, sp,
      call, dbinfo);
}

IUDF_EXPORT void _dbiUpdateFromLocatorWithUserSuppliedAttributes(
    const char* handle, const sqludf_locator* content, const sqludf_lvarchar* file,
    const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail, char* result,
    const sqludf_nullind* handleInd, const sqludf_nullind* contentInd, const sqludf_nullind* fileInd,
    const sqludf_nullind* attrsInd, const sqludf_nullind* thumbnailInd, sqludf_nullind* resultInd,
    IUDF_TAIL) {
  const sqludf_nullind keep = 0;
  _dbiReplaceFromLocatorWithUserSuppliedAttributes(
      handle, content, file, KMX_KEEP_COMMENT, attrs, thumbnail, result, handleInd, contentInd, fileInd,
      &keep, attrsInd, thumbnailInd, resultInd, sqlstate, fname, specname, msgtext, sp, call, dbinfo);
}
