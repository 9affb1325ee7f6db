// query_api.cpp: the query client API. A query handle names a client query object of the
// process; in compatibility mode every operation is also forwarded to the per-operation
// procedures (the Old_ functions), which hold the query on the server; otherwise the query is
// built here and the server is called for searches, named queries and debugging only.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kmxapi.h"
#include "kmxbadm.h"
#include "kmximage.h"
#include "qqry_int.h"

namespace kmx::qqry {
namespace {

// The procedure name by the server type: types 1 and 2 the library-and-entry name, any other
// the host name. A failed lookup is the image client library's last error and its code.
int16_t resolve_SP_Name(const char* workstation, const char* host, std::string* name) {
  // The type starts at -1 so that a lookup that fails without writing it can never pass as a known
  // server type; on failure the lookup's SQLCODE and text become the image client library's last
  // error, and its own nonzero code is returned unchanged.
  int32_t type = -1, sqlcode = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  if (int16_t r = _bestGetServerType(&type, &sqlcode, msg); r != 0) {
    _dbiSetError(sqlcode, msg);
    return r;
  }
  *name = (type == 1 || type == 2) ? workstation : host;
  return 0;
}

// Runs work; an exception becomes -1 with 535 recorded.
template <typename Work>
int16_t guarded(Work work) {
  // The work's long result is narrowed to the int16_t the API returns; the values produced here
  // are the procedures' 0 or -1, the recorded-error results, and the codes 1, 201 and 203.
  return static_cast<int16_t>(
      kmx::guard([&]() -> long { return work(); },
                 [](const std::exception*) -> long { return sciClntSetError(kMsgSetData, nullptr); }));
}

// The partitioned edition keeps no named queries: 533, nothing called.
int16_t namedQueriesServed(const char* function) {
  int32_t status = -1, sqlcode = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  // This check comes before the procedure-name lookup and the argument checks, so on a partitioned
  // server the caller gets 533 whatever it passed.
  if (int16_t r = _bestGetRQLOMXServerType(&status, &sqlcode, msg); r != 0) {
    _dbiSetError(sqlcode, msg);
    return r;
  }
  // The caller's function name becomes the single insert of message 533.
  if (status == 2) return static_cast<int16_t>(sciClntSetError(kMsgNotPartitioned, function));
  return 0;
}

}  // namespace
}  // namespace kmx::qqry

using namespace kmx::qqry;

extern "C" KMX_API int16_t ZvQueryCreate(ZvQueryHandle* query) noexcept {
  // A null output pointer is refused before any client object is made or registered, so no handle
  // is consumed.
  if (!query) return static_cast<int16_t>(sciClntSetError(kMsgNullOutput, nullptr));
  return guarded([&]() -> long {
    auto object = std::make_unique<VexoQueryClientObject>();
    // The raw pointer is taken before the move, because object is empty afterwards; the server's
    // handle goes into the object's own _oldHandle, while the caller only ever sees the client
    // handle.
    VexoQueryClientObject* o = object.get();
    *query = addObject(std::move(object));
    return o->compatibility() ? Old_ZvQueryCreate(&o->_oldHandle) : 0;
  });
}

extern "C" KMX_API int16_t ZvQueryDelete(ZvQueryHandle query) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    // findObject has already recorded 145 for an unknown handle.
    if (!o) return -1;
    // The server's query is deleted first and its result kept; the client object is removed
    // whatever that result was, so the handle is gone even when the server delete fails.
    const int16_t r = o->compatibility() ? Old_ZvQueryDelete(o->_oldHandle) : 0;
    removeObject(query);
    return r;
  });
}

extern "C" KMX_API int16_t ZvQueryAddFeature(ZvQueryHandle query, const char* featureName) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    if (!featureName) return sciClntSetError(kMsgNullName, nullptr);
    // An exact duplicate name gives 201 and leaves the last error as it was.
    if (o->_features.count(featureName)) return kFeatureExists;
    // A feature added before under another alias of its class stays, as at the server.
    const bool alias = o->findFeature(featureName) != o->_features.end();
    // When the name is another alias of a feature already present, no second entry is made; the
    // existing entry keeps its first name.
    if (!alias) o->_features.emplace(featureName, std::make_unique<VexoQueryFeature>(featureName));
    if (!o->compatibility()) return 0;
    const int16_t r = Old_ZvQueryAddFeature(o->_oldHandle, featureName);
    // Only an entry made by this call is taken back when the server refuses the feature, so a
    // feature that existed before under another alias survives the failure.
    if (r != 0 && !alias) o->_features.erase(featureName);
    return r;
  });
}

// In compatibility mode the server's feature goes first; the local one follows it, so that the
// two never disagree about which names the query has.
extern "C" KMX_API int16_t ZvQueryRemoveFeature(ZvQueryHandle query, const char* featureName) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    if (!featureName) return sciClntSetError(kMsgNullName, nullptr);
    // Any alias of the feature's class removes it, on both paths.
    const auto it = o->findFeature(featureName);
    if (o->compatibility()) {
      // In compatibility mode the server's result decides: the local entry is erased only when the
      // server returns 0, and a feature the server removes but the client lacks is simply not
      // there to erase.
      const int16_t r = Old_ZvQueryRemoveFeature(o->_oldHandle, featureName);
      if (r == 0 && it != o->_features.end()) o->_features.erase(it);
      return r;
    }
    // Here an absent feature gives 203 with nothing recorded.
    if (it == o->_features.end()) return kFeatureAbsent;
    o->_features.erase(it);
    return 0;
  });
}

// An image example is uploaded once, for the local feature; the server's query gets its handle.
extern "C" KMX_API int16_t ZvQuerySetFeatureData(ZvQueryHandle query, const char* featureName,
                                                 ZvImageSource* source) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    if (!featureName) return sciClntSetError(kMsgNullName, nullptr);
    if (!source) return sciClntSetError(kMsgNullSource, nullptr);
    const auto it = o->findFeature(featureName);
    if (it == o->_features.end()) return kFeatureAbsent;
    VexoQueryFeature& f = *it->second;
    // setSource gives 0, -1 when an upload failed, 1 for an empty file, or 367 for a source type
    // it does not take.
    const int rc = f.setSource(source);
    // The empty-file message 160 has already been recorded by the upload.
    if (rc == 1) return 1;
    if (rc != 0) {
      // An upload failure keeps its own message.
      if (rc != -1) sciClntSetError(kMsgSetData, nullptr);
      return -1;
    }
    if (!o->compatibility()) return 0;
    // For the three image kinds the local feature already holds an uploaded handle; passing the
    // original source on would make the per-operation path upload the same image a second time.
    const bool image = source->type == zviSource_ImageHandle || source->type == zviSource_ClientFile ||
                       source->type == zviSource_Buffer;
    if (!image) return Old_ZvQuerySetFeatureData(o->_oldHandle, featureName, source);
    auto byHandle = std::make_unique<ZvImageSource>();
    byHandle->type = zviSource_ImageHandle;
    // The copy leaves room for the terminator in the field; being an image-handle source, it makes
    // the per-operation path send the handle rather than upload again.
    std::strncpy(byHandle->imageHandle, f._handle.c_str(), sizeof byHandle->imageHandle - 1);
    return Old_ZvQuerySetFeatureData(o->_oldHandle, featureName, byHandle.get());
  });
}

extern "C" KMX_API int16_t ZvQuerySetFeatureWeight(ZvQueryHandle query, const char* featureName,
                                                   double weight) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    if (!featureName) return sciClntSetError(kMsgNullName, nullptr);
    const auto it = o->findFeature(featureName);
    if (it == o->_features.end()) return kFeatureAbsent;
    // The weight is stored locally before the server call and is not restored if that call fails;
    // the query string later writes a negative or non-finite weight as "?".
    it->second->_weight = weight;
    return o->compatibility() ? Old_ZvQuerySetFeatureWeight(o->_oldHandle, featureName, weight) : 0;
  });
}

extern "C" KMX_API int16_t ZvQueryListFeatures(ZvQueryHandle query, int32_t bufSize, int32_t* count,
                                               char* featureNames) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    // The per-operation path makes its own checks, including returning 1 with 155 for a buffer of
    // zero or less.
    if (o->compatibility()) return Old_ZvQueryListFeatures(o->_oldHandle, bufSize, count, featureNames);
    if (!count || !featureNames) return sciClntSetError(kMsgNullOutput, nullptr);
    std::string text;
    int32_t n = 0;
    for (const auto& [name, f] : o->_features) {
      // need counts a separating blank, the name and the final NUL; with bufSize 10, "ab" needs 3
      // and "cde" needs 7, giving "ab cde", while a following "fghi" would need 12 and ends the
      // list.
      const size_t need = text.size() + (text.empty() ? 0 : 1) + name.size() + 1;
      // The loop stops at the first name that does not fit rather than skipping it, and a negative
      // bufSize lists nothing.
      if (bufSize < 0 || need > static_cast<size_t>(bufSize)) break;
      if (!text.empty()) text += ' ';
      text += name;
      ++n;
    }
    // The loop guarantees that text.size() + 1 is at most bufSize; with bufSize 0 nothing is
    // written and the count is 0.
    if (bufSize > 0) std::memcpy(featureNames, text.c_str(), text.size() + 1);
    *count = n;
    return 0;
  });
}

extern "C" KMX_API int16_t ZvQueryGetFeatureCount(ZvQueryHandle query, int32_t* count) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    // The per-operation path checks count itself and records 151 for a null one.
    if (o->compatibility()) return Old_ZvQueryGetFeatureCount(o->_oldHandle, count);
    if (!count) return sciClntSetError(kMsgNullOutput, nullptr);
    *count = static_cast<int32_t>(o->_features.size());
    return 0;
  });
}

extern "C" KMX_API int16_t ZvQueryGetString(ZvQueryHandle query, char** queryString) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    if (!queryString) return sciClntSetError(kMsgNullOutput, nullptr);
    // The text is built from the client object even in compatibility mode.
    const std::string q = o->queryString();
    *queryString = static_cast<char*>(std::malloc(q.size() + 1));
    // An allocation failure returns -1 without recording an error.
    if (!*queryString) return -1;
    std::memcpy(*queryString, q.c_str(), q.size() + 1);
    return 0;
  });
}

extern "C" KMX_API int16_t ZvQueryNameCreate(ZvQueryHandle query, const char* name,
                                             const char* description) noexcept {
  return guarded([&]() -> long {
    // The checks run in a fixed order: the edition, then the procedure-name lookup, then the name,
    // then the handle.
    if (int16_t r = namedQueriesServed("zvQueryNameCreate()"); r != 0) return r;
    std::string proc;
    if (int16_t r = resolve_SP_Name("KMXQAPI.DLL!zVQUERYNAMECREATE501", "TAVOSYS.KMXQQNAMECREATE", &proc);
        r != 0)
      return r;
    if (!name) return sciClntSetError(kMsgNullQueryName, nullptr);
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    // The per-operation path stores the server's query itself: once, not twice.
    if (o->compatibility()) return Old_ZvQueryNameCreate(o->_oldHandle, name, description);
    // The area is static and lives across calls; its three text types are set only in the call
    // that allocated it.
    static sqlda* da;
    if (sciClntDoAllocSqlda(&da, 3, 2) == 1)
      for (int i = 2; i < 5; ++i) da->sqlvar[i].sqltype = SQL_TYP_CSTR;
    if (!da) return sciClntSetError(kMsgNullOutput, nullptr);
    // sciClntDoAllocSqlda resets every indicator to -1 on every call, so all three inputs must be
    // marked present again each time.
    for (int i = 2; i < 5; ++i) *da->sqlvar[i].sqlind = sci_NotNull;
    // Parameter 0 is the whole query text, cut to 3999 characters by the setter.
    sciClntDoSetCstr(da, 0, o->queryString().c_str());
    sciClntDoSetCstr(da, 1, name);
    // A null description is sent as an empty string.
    sciClntDoSetCstr(da, 2, description ? description : "");
    return sciClntDoCall(proc.c_str(), da);
  });
}

extern "C" KMX_API int16_t ZvQueryNameDelete(const char* name) noexcept {
  return guarded([&]() -> long {
    if (int16_t r = namedQueriesServed("zvQueryNameDelete()"); r != 0) return r;
    std::string proc;
    if (int16_t r = resolve_SP_Name("KMXQAPI.DLL!zVQUERYNAMEDELETE", "TAVOSYS.KMXQQNAMEDELETE", &proc);
        r != 0)
      return r;
    if (!name) return sciClntSetError(kMsgNullQueryName, nullptr);
    static sqlda* da;
    // One text parameter in a single area, typed only when it is first allocated.
    if (sciClntDoAllocSqlda(&da, 1, 1) == 1) da->sqlvar[2].sqltype = SQL_TYP_CSTR;
    if (!da) return sciClntSetError(kMsgNullOutput, nullptr);
    *da->sqlvar[2].sqlind = sci_NotNull;
    sciClntDoSetCstr(da, 0, name);
    return sciClntDoCall(proc.c_str(), da);
  });
}

extern "C" KMX_API int16_t ZvQueryStringSearch(const char* query, const char* tableName,
                                               const char* columnName, int32_t requestedHits, void* scope,
                                               int32_t resultType, int32_t* returnedHits,
                                               ZvResult* hits) noexcept {
  return guarded([&]() -> long {
    std::string proc;
    if (int16_t r = resolve_SP_Name("KMXQAPI.DLL!zVQUERYSTRINGSEARCH", "TAVOSYS.KMXQQSTRINGSEARCH", &proc);
        r != 0)
      return r;
    // The check follows the lookup, so a failed lookup is reported ahead of a null query.
    if (!query) return sciClntSetError(kMsgNoQuery, nullptr);
    // Passing handle 0 makes search send the query text as parameter 0.
    return search(proc.c_str(), query, 0, tableName, columnName, requestedHits, scope, resultType,
                  returnedHits, hits);
  });
}

extern "C" KMX_API int16_t ZvQuerySearch(ZvQueryHandle query, const char* tableName, const char* columnName,
                                         int32_t requestedHits, void* scope, int32_t resultType,
                                         int32_t* returnedHits, ZvResult* hits) noexcept {
  return guarded([&]() -> long {
    VexoQueryClientObject* o = findObject(query);
    if (!o) return -1;
    if (o->compatibility())
      return Old_ZvQuerySearch(o->_oldHandle, tableName, columnName, requestedHits, scope, resultType,
                               returnedHits, hits);
    // Outside compatibility mode the search goes through the public string search, which chooses
    // the procedure by server type.
    return ZvQueryStringSearch(o->queryString().c_str(), tableName, columnName, requestedHits, scope,
                               resultType, returnedHits, hits);
  });
}

extern "C" KMX_API int16_t ZvGetErrorCode(int32_t* sqlcode, int32_t* messageNumber) noexcept {
  // A null output gives -2 with nothing recorded and nothing fetched.
  if (!sqlcode || !messageNumber) return -2;
  sciClntGetErrorCode(sqlcode, messageNumber);
  return 0;
}

extern "C" KMX_API int16_t ZvGetErrorMsg(char* msg, int32_t msglen) noexcept {
  if (!msg) return -2;
  // A msglen below 1 writes nothing, but 0 is still returned.
  sciClntGetErrorMsg(msg, msglen);
  return 0;
}

extern "C" KMX_API int16_t ZvStartDebug(void) noexcept {
  return guarded([&]() -> long {
    std::string proc;
    if (int16_t r = resolve_SP_Name("KMXQAPI.DLL!zVSTARTDEBUG", "TAVOSYS.KMXZVDEBUG", &proc); r != 0)
      return r;
    static sqlda* da;
    if (sciClntDoAllocSqlda(&da, 1, 1) == 1) da->sqlvar[2].sqltype = SQL_TYP_CSTR;
    if (!da) return sciClntSetError(kMsgNullOutput, nullptr);
    *da->sqlvar[2].sqlind = sci_NotNull;
    // Parameter 0 is the display: $DISPLAY, or ":0" when that is unset.
    sciClntDoSetCstr(da, 0, debugDisplay());
    return sciClntDoCall(proc.c_str(), da);
  });
}
