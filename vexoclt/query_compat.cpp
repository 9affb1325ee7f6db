// query_compat.cpp: the query client API in its per-operation form: each function is one call
// of a query procedure that keeps the query object on the server under its own handle.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "kmxapi.h"
#include "qqry_int.h"

namespace kmx::qqry {
namespace {

// The area of one function: allocated on first use with the parameters' types.
sqlda* area(sqlda*& da, int32_t vars, int32_t doubled, std::initializer_list<int16_t> types) {
  // Types are set only in the call that allocated the area, starting at entry 2 because entries 0
  // and 1 are reserved; for example, {kInt, kStr} types sqlvar[2] as INTEGER and sqlvar[3] as
  // CSTR.
  if (sciClntDoAllocSqlda(&da, vars, doubled) == 1) {
    int i = 2;
    for (int16_t t : types) da->sqlvar[i++].sqltype = t;
  }
  // An allocation failure records 151 and returns null, so each caller returns -1.
  if (!da) sciClntSetError(kMsgNullOutput, nullptr);
  return da;
}

// An input: indicator 0 and the value.
void inInt(sqlda* da, int32_t ind, int32_t* v) {
  *da->sqlvar[ind + 2].sqlind = sci_NotNull;
  // The setter changes neither the type nor the indicator: the int's 4 bytes go under the INTEGER
  // type that area set, and the line above marks the value present, which must be done on every
  // call because allocation resets every indicator to -1.
  sciClntDoSetChar(da, ind, reinterpret_cast<char*>(v), sizeof *v);
}
void inText(sqlda* da, int32_t ind, const char* s) {
  *da->sqlvar[ind + 2].sqlind = sci_NotNull;
  // The text is copied into the parameter's own buffer and cut to 3999 characters.
  sciClntDoSetCstr(da, ind, s);
}
void inDouble(sqlda* da, int32_t ind, double* v) {
  *da->sqlvar[ind + 2].sqlind = sci_NotNull;
  // The double's 8 bytes are sent under the FLOAT type.
  sciClntDoSetChar(da, ind, reinterpret_cast<char*>(v), sizeof *v);
}

int16_t call(const char* proc, sqlda* da) { return static_cast<int16_t>(sciClntDoCall(proc, da)); }

// The checks every function of a handle and a feature name makes.
int16_t checkHandleName(ZvQueryHandle query, const char* name) {
  // Handle 0 is refused with 145 before the name is checked; a null name then gets 154.
  if (query == 0) return static_cast<int16_t>(sciClntSetError(kMsgNoQuery, nullptr));
  if (!name) return static_cast<int16_t>(sciClntSetError(kMsgNullName, nullptr));
  return 0;
}

constexpr int16_t kInt = SQL_TYP_INTEGER;
constexpr int16_t kStr = SQL_TYP_CSTR;
constexpr int16_t kDbl = SQL_TYP_FLOAT;

// The value text of a source for the set-data procedure; 0, or -1 with the error recorded.
int valueText(const ZvImageSource* source, std::string* text) {
  char buf[64];
  switch (source->type) {
    case zviSource_ImageHandle:
    case zviSource_ClientFile:
    case zviSource_Buffer: {
      char handle[kHandleSize];
      // File and buffer sources are uploaded here; an empty file (result 1) also ends as -1.
      if (VexoQueryUploadImage(source, handle) != 0) return -1;
      *text = handle;
      return 0;
    }
    case zviSource_AverageColor:
      // Each colour component is shifted right by 8 bits, so 65280 is sent as 255.
      std::snprintf(buf, sizeof buf, "%d %d %d", source->averageColor.red >> 8,
                    source->averageColor.green >> 8, source->averageColor.blue >> 8);
      *text = buf;
      return 0;
    case zviSource_HistogramColor: {
      unsigned sum = 0;
      text->clear();
      for (const ZvHistogramColor& h : source->histogramColor) {
        // Zero percentages are skipped and add nothing; each kept entry appends "p r g b " with a
        // trailing blank, and once the running sum passes 100 (for example 60 then 50) 158 is
        // recorded and *text holds only the entries before it.
        if (h.percentage == 0) continue;
        sum += h.percentage;
        if (sum > 100) return sciClntSetError(kMsgHistogram, nullptr);
        std::snprintf(buf, sizeof buf, "%d %d %d %d ", h.percentage, h.color.red >> 8, h.color.green >> 8,
                      h.color.blue >> 8);
        *text += buf;
      }
      return 0;
    }
    case zviSource_Sample:
      // strnlen keeps the read within the sampler field even when the field has no terminator.
      text->assign(source->sample.sampler, strnlen(source->sample.sampler, sizeof source->sample.sampler));
      return 0;
    default: {
      // The type number becomes the insert of message 157.
      const std::string type = std::to_string(source->type);
      return sciClntSetError(kMsgSourceType, type.c_str());
    }
  }
}

}  // namespace
}  // namespace kmx::qqry

using namespace kmx::qqry;

extern "C" KMX_API int16_t Old_ZvQueryCreate(ZvQueryHandle* query) noexcept {
  if (!query) return static_cast<int16_t>(sciClntSetError(kMsgNullOutput, nullptr));
  static sqlda* da;
  if (!area(da, 1, 1, {kInt})) return -1;
  *query = 0;
  // Parameter 0 is the caller's own variable, set to 0 just before the CALL.
  inInt(da, 0, query);
  return call("KMXQAPI.DLL!zVQUERYCREATE", da);
}

extern "C" KMX_API int16_t Old_ZvQueryDelete(ZvQueryHandle query) noexcept {
  if (query == 0) return static_cast<int16_t>(sciClntSetError(kMsgNoQuery, nullptr));
  static sqlda* da;
  if (!area(da, 1, 1, {kInt})) return -1;
  static int32_t h;
  h = query;
  inInt(da, 0, &h);
  return call("KMXQAPI.DLL!zVQUERYDELETE", da);
}

namespace {
// This is shared by add and remove, but each caller passes its own static area, so each procedure
// keeps an area typed for it.
int16_t handleAndName(sqlda*& da, const char* proc, ZvQueryHandle query, const char* name) {
  if (int16_t r = checkHandleName(query, name); r != 0) return r;
  if (!area(da, 2, 1, {kInt, kStr})) return -1;
  static int32_t h;
  h = query;
  inInt(da, 0, &h);
  inText(da, 1, name);
  return call(proc, da);
}
}  // namespace

extern "C" KMX_API int16_t Old_ZvQueryAddFeature(ZvQueryHandle query, const char* featureName) noexcept {
  static sqlda* da;
  return handleAndName(da, "KMXQAPI.DLL!zVQUERYADDFEATURE", query, featureName);
}

extern "C" KMX_API int16_t Old_ZvQueryRemoveFeature(ZvQueryHandle query, const char* featureName) noexcept {
  static sqlda* da;
  return handleAndName(da, "KMXQAPI.DLL!zVQUERYREMOVEFEATURE", query, featureName);
}

extern "C" KMX_API int16_t Old_ZvQueryGetFeatureCount(ZvQueryHandle query, int32_t* count) noexcept {
  if (query == 0) return static_cast<int16_t>(sciClntSetError(kMsgNoQuery, nullptr));
  if (!count) return static_cast<int16_t>(sciClntSetError(kMsgNullOutput, nullptr));
  static sqlda* da;
  if (!area(da, 2, 1, {kInt, kInt})) return -1;
  static int32_t h;
  h = query;
  inInt(da, 0, &h);
  inInt(da, 1, count);
  return call("KMXQAPI.DLL!zVQUERYGETFEATURECOUNT", da);
}

extern "C" KMX_API int16_t Old_ZvQueryListFeatures(ZvQueryHandle query, int32_t bufSize, int32_t* count,
                                                   char* featureNames) noexcept {
  if (query == 0) return static_cast<int16_t>(sciClntSetError(kMsgNoQuery, nullptr));
  if (!count || !featureNames) return static_cast<int16_t>(sciClntSetError(kMsgNullOutput, nullptr));
  // A buffer of zero or less records 155, with the function name as insert, and returns 1 without
  // any CALL.
  if (bufSize <= 0) {
    sciClntSetError(kMsgZeroBuffer, "ZvQueryListFeatures()");
    return 1;
  }
  static sqlda* da;
  if (!area(da, 4, 1, {kInt, kInt, kInt, kStr})) return -1;
  static int32_t h, size;
  h = query;
  size = bufSize;
  *count = 0;
  inInt(da, 0, &h);
  inInt(da, 1, &size);
  // Entries 2 and 3 are set without marking them present, so their indicators stay at the -1 of an
  // output; the count and the names are reset first so that they start empty.
  sciClntDoSetChar(da, 2, reinterpret_cast<char*>(count), sizeof *count);
  featureNames[0] = '\0';
  // The caller's buffer, of bufSize bytes, is the target of the returned names.
  sciClntDoSetCstrRet(da, 3, featureNames, bufSize);
  return call("KMXQAPI.DLL!zVQUERYLISTFEATURES", da);
}

extern "C" KMX_API int16_t Old_ZvQueryNameCreate(ZvQueryHandle query, const char* name,
                                                 const char* description) noexcept {
  if (query == 0) return static_cast<int16_t>(sciClntSetError(kMsgNoQuery, nullptr));
  if (!name) return static_cast<int16_t>(sciClntSetError(kMsgNullQueryName, nullptr));
  static sqlda* da;
  if (!area(da, 3, 2, {kInt, kStr, kStr})) return -1;
  static int32_t h;
  h = query;
  inInt(da, 0, &h);
  inText(da, 1, name);
  inText(da, 2, description ? description : "");
  return call("KMXQAPI.DLL!zVQUERYNAMECREATE", da);
}

extern "C" KMX_API int16_t Old_ZvQueryNameDelete(const char* name) noexcept {
  if (!name) return static_cast<int16_t>(sciClntSetError(kMsgNullQueryName, nullptr));
  static sqlda* da;
  if (!area(da, 1, 2, {kStr})) return -1;
  inText(da, 0, name);
  return call("KMXQAPI.DLL!zVQUERYNAMEDELETE", da);
}

extern "C" KMX_API int16_t Old_ZvQuerySetFeatureWeight(ZvQueryHandle query, const char* featureName,
                                                       double weight) noexcept {
  if (int16_t r = checkHandleName(query, featureName); r != 0) return r;
  static sqlda* da;
  if (!area(da, 3, 1, {kInt, kStr, kDbl})) return -1;
  static int32_t h;
  static double w;
  h = query;
  // The weight goes into a variable of its own whose 8 bytes are sent as parameter 2.
  w = weight;
  inInt(da, 0, &h);
  inText(da, 1, featureName);
  inDouble(da, 2, &w);
  return call("KMXQAPI.DLL!zVQUERYSETFEATUREWEIGHT", da);
}

// The procedure takes the handle, the name, the source type and the value text; a sample's
// id has no parameter there (the server does not take samples).
extern "C" KMX_API int16_t Old_ZvQuerySetFeatureData(ZvQueryHandle query, const char* featureName,
                                                     ZvImageSource* source) noexcept {
  if (int16_t r = checkHandleName(query, featureName); r != 0) return r;
  if (!source) return static_cast<int16_t>(sciClntSetError(kMsgNullSource, nullptr));
  if (source->type == zviSource_ServerFile) return 0;
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        std::string value;
        // The value text is built before the area is touched, so a rejected source records its own
        // error and sends nothing; image sources are uploaded at this point.
        if (valueText(source, &value) != 0) return -1;
        static sqlda* da;
        if (!area(da, 4, 1, {kInt, kStr, kInt, kStr})) return -1;
        static int32_t h, type;
        h = query;
        // The source's type number is sent as parameter 2, beside the value text.
        type = source->type;
        inInt(da, 0, &h);
        inText(da, 1, featureName);
        inInt(da, 2, &type);
        inText(da, 3, value.c_str());
        return call("KMXQAPI.DLL!zVQUERYSETFEATUREDATA", da);
      },
      [](const std::exception*) -> long { return sciClntSetError(kMsgSetData, nullptr); }));
}

extern "C" KMX_API int16_t Old_ZvQuerySearch(ZvQueryHandle query, const char* tableName,
                                             const char* columnName, int32_t requestedHits, void* scope,
                                             int32_t resultType, int32_t* returnedHits,
                                             ZvResult* hits) noexcept {
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        // A null query text makes search send the server's handle as parameter 0.
        return search("KMXQAPI.DLL!zVQUERYSEARCH", nullptr, query, tableName, columnName, requestedHits,
                      scope, resultType, returnedHits, hits);
      },
      [](const std::exception*) -> long { return -1; }));
}

extern "C" KMX_API int16_t Old_ZvQueryStringSearch(const char* query, const char* tableName,
                                                   const char* columnName, int32_t requestedHits, void* scope,
                                                   int32_t resultType, int32_t* returnedHits,
                                                   ZvResult* hits) noexcept {
  // A null query is refused with 145 before search is reached.
  if (!query) return static_cast<int16_t>(sciClntSetError(kMsgNoQuery, nullptr));
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        return search("KMXQAPI.DLL!zVQUERYSTRINGSEARCH", query, 0, tableName, columnName, requestedHits,
                      scope, resultType, returnedHits, hits);
      },
      [](const std::exception*) -> long { return -1; }));
}

extern "C" KMX_API int16_t Old_ZvGetErrorCode(int32_t* sqlcode, int32_t* messageNumber) noexcept {
  // These forward to the shared error functions, so both forms read the same recorded outcome.
  return ZvGetErrorCode(sqlcode, messageNumber);
}

extern "C" KMX_API int16_t Old_ZvGetErrorMsg(char* msg, int32_t msglen) noexcept {
  return ZvGetErrorMsg(msg, msglen);
}

extern "C" KMX_API int16_t Old_ZvQueryStartDebug(void) noexcept {
  static sqlda* da;
  if (!area(da, 1, 1, {kStr})) return -1;
  // The same debug procedure as ZvStartDebug, but always under the workstation name, with no
  // server-type lookup.
  inText(da, 0, debugDisplay());
  return call("KMXQAPI.DLL!zVSTARTDEBUG", da);
}
