// score_udfs.cpp: the scoring and ranking UDFs of kmxqapi: scalar scores of one image against
// a query string, the rank under a named query, and the score table of a catalogued column.
// Each function reference keeps one UDF query client (its connection open) in its scratchpad
// from the first (or open) call to the final (or close) call.
//
// A handle names a database: the scalar entries score it only when that is the database the
// statement runs in, so a crafted handle never reaches another database's request server.
// The score table reports the query service's errors as errors, never as an empty table.
// Before anything is sent, the user the statement acts for must be allowed to read the image
// scored, every image the query string names and the table and column searched
// (query_access.h): else 38704, or 38706 for a table that does not exist.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kmxbcmn.h"
#include "kmxbrpc.h"
#include "query_access.h"
#include "query_object_client.h"
#include "query_procs_int.h"
#include "sqludf.h"

#pragma weak sqludf_dbname

namespace {

// What the entries keep between calls. The layer's scratchpad (a 32-bit length and 100 bytes)
// holds the length and this record; with 64-bit pointers the areas of the published 104-byte
// layout that nothing uses are left out.
struct UDFPad {
  char* sqlstate;                     // the entry's SQLSTATE output
  char* msgtext;                      // the entry's message output
  char hadError;                      // an error was stored in this call
  ZviQueryObjectClient* queryObject;  // the client of this function reference, or null
};

struct WorkPad {
  int32_t len;  // the scratchpad's length
  UDFPad udf;
};
static_assert(sizeof(WorkPad) <= sizeof(sqludf_scratchpad), "the work pad fits the scratchpad");

constexpr size_t kHandleSize = 251;  // an image handle result: VARCHAR(250) and its NUL
constexpr int kRcNoHits = 162;       // KMX0162I: no hits asked for

// The work pad of a scratchpad for one call: read at the start, written back at the end (the
// scratchpad's bytes need not be aligned for pointers).
class Pad {
 public:
  explicit Pad(sqludf_scratchpad* scratch) : _scratch(scratch) { std::memcpy(&_pad, scratch, sizeof _pad); }
  ~Pad() { std::memcpy(_scratch, &_pad, sizeof _pad); }
  Pad(const Pad&) = delete;
  Pad& operator=(const Pad&) = delete;
  WorkPad* operator->() { return &_pad; }
  WorkPad& operator*() { return _pad; }
  void release() {
    delete _pad.udf.queryObject;
    _pad.udf.queryObject = nullptr;
  }

 private:
  sqludf_scratchpad* _scratch;
  WorkPad _pad;
};

int32_t doSetError(const char* state, const char* text, WorkPad& pad) {
  std::memcpy(pad.udf.sqlstate, state, SQLUDF_SQLSTATE_LEN);
  pad.udf.sqlstate[SQLUDF_SQLSTATE_LEN] = '\0';
  const size_t n = strnlen(text, SQLUDF_MSGTEXT_LEN);
  std::memcpy(pad.udf.msgtext, text, n);
  pad.udf.msgtext[n] = '\0';
  pad.udf.hadError = 1;
  return -1;
}

int32_t setError(const char* state, unsigned long message, WorkPad& pad, const char* insert = nullptr) {
  return doSetError(state, kmx::qapi::udfMessage(message, insert).c_str(), pad);
}

// False with the refusal reported when the caller may not read what the request would read.
bool mayRead(const kmx::qapi::ReadCheck& check, WorkPad& pad) {
  if (check.allowed()) return true;
  doSetError(kmx::qapi::refusalState(check), kmx::qapi::refusalText(check).c_str(), pad);
  return false;
}

int32_t setCodeToState(WorkPad& pad) {
  const ZviQueryObjectClient* c = pad.udf.queryObject;
  const std::string insert = c->errorString().str();
  return setError(kmx::qapi::stateOf(c->errorCode()), static_cast<unsigned long>(c->errorCode()), pad,
                  insert.c_str());
}

void pointAt(WorkPad& pad, char* sqlstate, char* msgtext) {
  pad.udf.sqlstate = sqlstate;
  pad.udf.msgtext = msgtext;
  pad.udf.hadError = 0;
}

// The database of an image handle when it is an image of the database the statement runs in;
// empty (with 38610 and message 70 reported) otherwise.
std::string imageDatabase(const char* handle, WorkPad& pad) {
  unsigned char server[9] = {0}, extender[9] = {0};
  char current[SQLUDF_DBNAME_MAX + 1] = {0};
  const bool decoded = _bestDecodeHandle(reinterpret_cast<const unsigned char*>(handle), server, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, extender, nullptr) == 0 &&
                       std::strcmp(reinterpret_cast<char*>(extender), "RQLIMAGE") == 0;
  // Without the server's answer the database cannot be told: refuse rather than connect anywhere.
  const bool here = decoded && sqludf_dbname && sqludf_dbname(current, sizeof current) == SQLUDF_RC_OK &&
                    std::strcmp(current, reinterpret_cast<char*>(server)) == 0;
  if (!here) {
    setError("38610", 70, pad);
    return std::string();
  }
  return current;
}

// The scalar course: score (or rank) one image; result written through store. clearOutputs:
// query is a query string (whose images are checked too), not a query's name.
template <typename Score>
void scalarCall(const char* query, const char* image, sqludf_nullind* queryInd, sqludf_nullind* imageInd,
                sqludf_nullind* resultInd, char* sqlstate, char* msgtext, sqludf_scratchpad* scratch,
                const sqludf_call_type* callType, bool clearOutputs, Score score) {
  Pad pad(scratch);
  pointAt(*pad, sqlstate, msgtext);
  if (clearOutputs) {
    std::memset(msgtext, 0, SQLUDF_MSGTEXT_LEN);
    std::memcpy(sqlstate, "00000", SQLUDF_SQLSTATE_LEN + 1);
  }
  *resultInd = -1;
  if (*callType == SQLUDF_FINAL_CALL) {
    pad.release();
    return;
  }
  if (*queryInd < 0 || *imageInd < 0 || !query || !image) {
    setError("38600", 101, *pad);
  } else {
    const std::string database = imageDatabase(image, *pad);
    const bool readable = !database.empty() && mayRead(kmx::qapi::checkReadImage(image), *pad) &&
                          (!clearOutputs || mayRead(kmx::qapi::checkReadQuery(query), *pad));
    if (readable && !pad->udf.queryObject) {
      pad->udf.queryObject = new (std::nothrow) ZviQueryObjectClient(IString(database), 1);
      if (!pad->udf.queryObject) setError("38601", 150, *pad);
    }
    if (!pad->udf.hadError) {
      score(*pad->udf.queryObject);
      *resultInd = 0;
      if (pad->udf.queryObject->errorCode() != 0) setCodeToState(*pad);
    }
  }
  if (pad->udf.hadError) pad.release();
}

bool specificIs(const char* specname, const char* name) {
  const char* dot = std::strrchr(specname, '.');
  return std::strcmp(dot ? dot + 1 : specname, name) == 0;
}

}  // namespace

extern "C" {

KMX_API void _ZVSCOREFROMSTRING(const char* query, const char* image, double* result,
                                sqludf_nullind* queryInd, sqludf_nullind* imageInd, sqludf_nullind* resultInd,
                                char* sqlstate, char*, char*, char* msgtext, sqludf_scratchpad* scratch,
                                const sqludf_call_type* callType, const sqludf_dbinfo*) noexcept {
  kmx::guard([&] {
    scalarCall(
        query, image, queryInd, imageInd, resultInd, sqlstate, msgtext, scratch, callType, true,
        [&](ZviQueryObjectClient& c) { *result = c.ZvScoreFromString(IString(query), IString(image)); });
  });
}

KMX_API void _ZVRANK(const char* name, const char* image, int32_t* result, sqludf_nullind* nameInd,
                     sqludf_nullind* imageInd, sqludf_nullind* resultInd, char* sqlstate, char*, char*,
                     char* msgtext, sqludf_scratchpad* scratch, const sqludf_call_type* callType,
                     const sqludf_dbinfo*) noexcept {
  kmx::guard([&] {
    scalarCall(name, image, nameInd, imageInd, resultInd, sqlstate, msgtext, scratch, callType, false,
               [&](ZviQueryObjectClient& c) {
                 *result = static_cast<int32_t>(c.ZvRank(IString(name), IString(image)));
               });
  });
}

KMX_API void _ZVSCORE(const char*, const char*, double*, sqludf_nullind*, sqludf_nullind*,
                      sqludf_nullind* resultInd, char* sqlstate, char*, char*, char* msgtext,
                      sqludf_scratchpad* scratch, const sqludf_call_type*, const sqludf_dbinfo*) noexcept {
  Pad pad(scratch);
  pointAt(*pad, sqlstate, msgtext);
  *resultInd = -1;
  setError("38710", 534, *pad);
}

KMX_API void _VEXOSCORE(const char* image, const char* query, double* result, sqludf_nullind* imageInd,
                        sqludf_nullind* queryInd, sqludf_nullind* resultInd, char* sqlstate, char* fname,
                        char* specname, char* msgtext, sqludf_scratchpad* scratch,
                        const sqludf_call_type* callType, const sqludf_dbinfo* dbinfo) noexcept {
  if (specname && specificIs(specname, "ZVSCOREFROMSTR"))
    _ZVSCOREFROMSTRING(query, image, result, queryInd, imageInd, resultInd, sqlstate, fname, specname,
                       msgtext, scratch, callType, dbinfo);
  else
    _ZVSCORE(query, image, result, queryInd, imageInd, resultInd, sqlstate, fname, specname, msgtext, scratch,
             callType, dbinfo);
  if (*resultInd == 0 && *result < 0) *resultInd = -1;
}

KMX_API void _ZVSCORETABLEFROMSTRING(const char* query, const char* table, const char* column,
                                     const int32_t* maximum, char* imageId, double* score,
                                     sqludf_nullind* queryInd, sqludf_nullind* tableInd,
                                     sqludf_nullind* columnInd, sqludf_nullind* maximumInd,
                                     sqludf_nullind* imageIdInd, sqludf_nullind* scoreInd, char* sqlstate,
                                     char*, char*, char* msgtext, sqludf_scratchpad* scratch,
                                     const sqludf_call_type* callType, const sqludf_dbinfo* dbinfo) noexcept {
  kmx::guard([&] {
    Pad pad(scratch);
    pointAt(*pad, sqlstate, msgtext);
    // The statement's own database, as the layer names databases (at most 8 characters).
    std::string database;
    if (dbinfo) database.assign(dbinfo->dbname, std::min<size_t>(dbinfo->dbnamelen, 8));
    if (*queryInd < 0 || *tableInd < 0 || *columnInd < 0 || *maximumInd < 0) {
      setError("38600", 101, *pad);
      pad.release();
      return;
    }
    switch (*callType) {
      case SQLUDF_TF_OPEN: {
        if (!mayRead(kmx::qapi::checkReadColumn(table, column), *pad) ||
            !mayRead(kmx::qapi::checkReadQuery(query), *pad))
          break;
        auto* c = new (std::nothrow) ZviQueryObjectClient(IString(database), 1);
        pad->udf.queryObject = c;
        if (!c) {
          setError("38601", 150, *pad);
          break;
        }
        // A table of no rows asked for would read as "nothing matched": refused.
        if (*maximum < 1) {
          setError(kmx::qapi::stateOf(kRcNoHits), kRcNoHits, *pad);
          break;
        }
        const double most = static_cast<double>(*maximum);
        if (c->ZvScoreFromString(IString(query), IString(table), IString(column), most) != 0 ||
            c->errorCode() != 0)
          setCodeToState(*pad);
        *imageIdInd = 0;
        *scoreInd = 0;
        break;
      }
      case SQLUDF_TF_FETCH:
        *imageIdInd = 0;
        *scoreInd = 0;
        if (!pad->udf.queryObject || pad->udf.queryObject->nextResultRow(imageId, kHandleSize, score) != 0)
          std::memcpy(sqlstate, SQLUDF_TF_END_OF_TABLE, SQLUDF_SQLSTATE_LEN + 1);
        break;
      case SQLUDF_TF_CLOSE:
        std::memcpy(sqlstate, "00000", SQLUDF_SQLSTATE_LEN + 1);
        if (pad->udf.queryObject && pad->udf.queryObject->errorCode() != 0) setCodeToState(*pad);
        pad.release();
        *imageIdInd = 0;
        *scoreInd = 0;
        break;
      default:
        break;
    }
    // An error ends the statement with its own SQLSTATE and message; the client goes now,
    // because no close call follows a failed open.
    if (pad->udf.hadError) pad.release();
  });
}

KMX_API void _ZVSCORETABLEFROMNAME(const char*, const char*, const char*, const int32_t*, char*, double*,
                                   sqludf_nullind*, sqludf_nullind*, sqludf_nullind*, sqludf_nullind*,
                                   sqludf_nullind*, sqludf_nullind*, char* sqlstate, char*, char*,
                                   char* msgtext, sqludf_scratchpad* scratch, const sqludf_call_type*,
                                   const sqludf_dbinfo*) noexcept {
  Pad pad(scratch);
  pointAt(*pad, sqlstate, msgtext);
  setError("38710", 534, *pad);
}

KMX_API void _ZVSCORETABLEFROMSTRINGMAX(const char* query, const char* table, const char* column,
                                        char* imageId, double* score, sqludf_nullind* queryInd,
                                        sqludf_nullind* tableInd, sqludf_nullind* columnInd,
                                        sqludf_nullind* imageIdInd, sqludf_nullind* scoreInd, char* sqlstate,
                                        char* fname, char* specname, char* msgtext,
                                        sqludf_scratchpad* scratch, const sqludf_call_type* callType,
                                        const sqludf_dbinfo* dbinfo) noexcept {
  const int32_t maximum = 100;
  sqludf_nullind maximumInd = 0;
  _ZVSCORETABLEFROMSTRING(query, table, column, &maximum, imageId, score, queryInd, tableInd, columnInd,
                          &maximumInd, imageIdInd, scoreInd, sqlstate, fname, specname, msgtext, scratch,
                          callType, dbinfo);
}

KMX_API void _ZVSCORETABLEFROMNAMEMAX(const char* name, const char* table, const char* column, char* imageId,
                                      double* score, sqludf_nullind* nameInd, sqludf_nullind* tableInd,
                                      sqludf_nullind* columnInd, sqludf_nullind* imageIdInd,
                                      sqludf_nullind* scoreInd, char* sqlstate, char* fname, char* specname,
                                      char* msgtext, sqludf_scratchpad* scratch,
                                      const sqludf_call_type* callType,
                                      const sqludf_dbinfo* dbinfo) noexcept {
  const int32_t maximum = 100;
  sqludf_nullind maximumInd = 0;
  _ZVSCORETABLEFROMNAME(name, table, column, &maximum, imageId, score, nameInd, tableInd, columnInd,
                        &maximumInd, imageIdInd, scoreInd, sqlstate, fname, specname, msgtext, scratch,
                        callType, dbinfo);
}

KMX_API void _ZVDEBUGUDF(const char*, int32_t* result, sqludf_nullind*, sqludf_nullind* resultInd, char*,
                         char*, char*, char*, sqludf_scratchpad*, const sqludf_call_type* callType) noexcept {
  *result = 0;
  *resultInd = *callType == SQLUDF_FINAL_CALL ? -1 : 0;
}

}  // extern "C"

namespace kmx::qapi {

std::string catalogueText(unsigned long message, const std::string& inserts) {
  std::string text = kmx::messageWithInserts(message, nullptr, inserts);
  // The catalogue's line end is not part of the message.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string udfMessage(unsigned long message, const char* insert) {
  const std::string full = catalogueText(message, insert ? insert : "");
  return full.size() > 10 ? full.substr(10, 69) : std::string();
}

const char* stateOf(int code) {
  struct Row {
    int from, to;       // the client's error codes
    const char* state;  // its SQLSTATE
  };
  static const Row kStates[] = {
      {70, 70, "38610"},   {150, 150, "38601"}, {170, 170, "38698"}, {171, 171, "38699"},
      {172, 172, "38624"}, {205, 205, "38706"}, {366, 382, "38705"}, {383, 383, "38707"},
  };
  for (const Row& r : kStates)
    if (code >= r.from && code <= r.to) return r.state;
  return "38624";
}

}  // namespace kmx::qapi
