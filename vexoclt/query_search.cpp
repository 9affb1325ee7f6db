// query_search.cpp: a search through a query procedure: the argument checks, the descriptor
// of eight parameters and the two hit lists read back into the caller's array.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qqry_int.h"

namespace kmx::qqry {
namespace {

// Returned by debugDisplay when DISPLAY is unset or empty.
constexpr char kDefaultDisplay[] = ":0";
// Characters a result handle may hold, leaving room for the terminator.
constexpr size_t kResultHandle = sizeof(ZvResult::imageHandle) - 1;

// Pieces of text between the separator characters; empty pieces are skipped.
template <typename Each>
void pieces(const std::string& text, const char* separators, Each each) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t stop = text.find_first_of(separators, start);
    if (stop == std::string::npos) stop = text.size();
    if (stop > start && !each(text.substr(start, stop - start))) return;
    start = stop + 1;
  }
}

// A 32000-byte list as the descriptor carries it: a 16-bit length, then the bytes.
struct List {
  // Value-initialized, so the 16-bit length and the bytes start at zero.
  std::unique_ptr<char[]> bytes{new char[sizeof(int16_t) + kListBytes]()};
  Varchar* varchar() { return reinterpret_cast<Varchar*>(bytes.get()); }
  std::string text() {
    int16_t n = 0;
    std::memcpy(&n, bytes.get(), sizeof n);
    // A negative length reads as empty and a longer one is cut at kListBytes.
    const size_t len = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), kListBytes);
    return std::string(bytes.get() + sizeof n, len);
  }
};

}  // namespace

// Handles are split at '?' and copied up to limit, each cut to kResultHandle with its score reset
// to 0; scores, split at spaces and tabs, then go to those hits in order and extras are ignored.
// For example "h1?h2?h3", "0.9 0.4" and limit 2 give two hits scored 0.9 and 0.4.
int32_t readHits(const std::string& handles, const std::string& scores, int32_t limit, ZvResult* hits) {
  int32_t n = 0;
  pieces(handles, "?", [&](const std::string& h) {
    if (n >= limit) return false;
    const size_t len = std::min(h.size(), kResultHandle);
    std::memcpy(hits[n].imageHandle, h.data(), len);
    hits[n].imageHandle[len] = '\0';
    hits[n].score = 0;
    ++n;
    return true;
  });
  int32_t s = 0;
  pieces(scores, " \t", [&](const std::string& v) {
    if (s >= n) return false;
    // strtod yields 0 for text that is not a number.
    hits[s++].score = std::strtod(v.c_str(), nullptr);
    return true;
  });
  return n;
}

int16_t search(const char* proc, const char* query, ZvQueryHandle handle, const char* tableName,
               const char* columnName, int32_t requestedHits, void* scope, int32_t resultType,
               int32_t* returnedHits, ZvResult* hits) {
  // A null query means the search uses the stored query object named by handle.
  const bool byHandle = query == nullptr;
  if (byHandle && handle == 0) return static_cast<int16_t>(sciClntSetError(kMsgNoQuery, nullptr));
  if (!tableName || !columnName) return static_cast<int16_t>(sciClntSetError(kMsgNullTable, nullptr));
  if (scope) return static_cast<int16_t>(sciClntSetError(kMsgScope, nullptr));
  if (resultType != 0) return static_cast<int16_t>(sciClntSetError(kMsgResultType, nullptr));
  if (!returnedHits || !hits) return static_cast<int16_t>(sciClntSetError(kMsgNullOutput, nullptr));
  // More than zviMaxQueryReturns returns 1 without recording an error.
  if (requestedHits > zviMaxQueryReturns) return 1;
  if (requestedHits <= 0) {
    sciClntSetError(kMsgNoHits, nullptr);
    return 1;
  }
  // One area per procedure, kept for the life of the process.
  static std::map<std::string, sqlda*> areas;
  // Searches by handle get a separate area under the key with "#", since their first parameter is
  // an integer rather than a string.
  sqlda*& da = areas[std::string(proc) + (byHandle ? "#" : "")];
  // Types are set only when the area is newly allocated; each call still resets every indicator to
  // client-null. Entries 0 and 1 are reserved, so parameter i is sqlvar[i + 2].
  if (sciClntDoAllocSqlda(&da, 8, 1) == 1) {
    const int16_t types[8] = {static_cast<int16_t>(byHandle ? SQL_TYP_INTEGER : SQL_TYP_CSTR),
                              SQL_TYP_CSTR,
                              SQL_TYP_CSTR,
                              SQL_TYP_INTEGER,
                              SQL_TYP_INTEGER,
                              SQL_TYP_INTEGER,
                              SQL_TYP_LONG,
                              SQL_TYP_LONG};
    for (int i = 0; i < 8; ++i) da->sqlvar[i + 2].sqltype = types[i];
  }
  if (!da) return static_cast<int16_t>(sciClntSetError(kMsgNullOutput, nullptr));
  // The entries point into vars, so the call reads the inputs from there and writes the returned
  // count back into vars[3].
  static int32_t vars[4];
  vars[0] = handle;
  vars[1] = requestedHits;
  vars[2] = resultType;
  vars[3] = *returnedHits;
  // Parameters 0 to 5 are marked not-null; the two lists, parameters 6 and 7, keep the client-null
  // set by the allocation call.
  for (int i = 0; i < 6; ++i) *da->sqlvar[i + 2].sqlind = sci_NotNull;
  if (byHandle)
    sciClntDoSetChar(da, 0, reinterpret_cast<char*>(&vars[0]), sizeof(int32_t));
  else
    sciClntDoSetCstr(da, 0, query);
  sciClntDoSetCstr(da, 1, tableName);
  sciClntDoSetCstr(da, 2, columnName);
  for (int i = 1; i < 4; ++i) sciClntDoSetChar(da, i + 2, reinterpret_cast<char*>(&vars[i]), sizeof(int32_t));
  List handles, scores;
  // The full length must be in place before sciClntDoSetVchar, which takes the entry's length from
  // it; it is then zeroed so each list goes in empty.
  handles.varchar()->length = kListBytes;
  scores.varchar()->length = kListBytes;
  sciClntDoSetVchar(da, 6, handles.varchar());
  sciClntDoSetVchar(da, 7, scores.varchar());
  std::memset(handles.bytes.get(), 0, sizeof(int16_t));
  std::memset(scores.bytes.get(), 0, sizeof(int16_t));
  if (sciClntDoCall(proc, da) != 0) return -1;
  // sqlvar[7] is parameter 5, the count; a null indicator there counts as none returned.
  const int32_t returned = *da->sqlvar[7].sqlind >= 0 ? vars[3] : 0;
  // Keeps the count within 0..requestedHits, e.g. 50 returned for 10 requested reads 10 hits.
  const int32_t limit = std::max(0, std::min(returned, requestedHits));
  // A null list reads as empty.
  const std::string h = *da->sqlvar[8].sqlind >= 0 ? handles.text() : std::string();
  const std::string s = *da->sqlvar[9].sqlind >= 0 ? scores.text() : std::string();
  *returnedHits = readHits(h, s, limit, hits);
  return 0;
}

const char* debugDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d ? d : kDefaultDisplay;
}

}  // namespace kmx::qqry
