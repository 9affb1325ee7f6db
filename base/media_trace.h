// media_trace.h: the trace records of the media UDF libraries (kmxiudf, kmxaudf, kmxvudf), each
// under its own component of kmxtrace. Built into each library from one object library (media_udf_obj).
#ifndef KMX_BASE_MEDIA_TRACE_H
#define KMX_BASE_MEDIA_TRACE_H

#include <cstddef>
#include <vector>

#include "kmxbudf.h"

namespace kmx::mediatrace {

// One piece of a trace data record: its bytes and their number (0 for a null argument).
struct TracePiece {
  const void* data;
  unsigned long length;
};
TracePiece traceText(const char* s);
TracePiece traceText(const sqludf_lvarchar* v);  // the keep-comment marker is recorded as absent

// A trace piece of an argument: nothing for a null one (negative indicator; a missing indicator
// counts as not null). Integers and locators (a locator is a 32-bit number) are recorded as
// their bytes.
inline TracePiece piece(const char* v, const sqludf_nullind* ind) {
  return ind != nullptr && *ind < 0 ? TracePiece{nullptr, 0} : traceText(v);
}
inline TracePiece piece(const sqludf_lvarchar* v, const sqludf_nullind* ind) {
  return ind != nullptr && *ind < 0 ? TracePiece{nullptr, 0} : traceText(v);
}
inline TracePiece piece(const int32_t* v, const sqludf_nullind* ind) {
  return ind != nullptr && *ind < 0 ? TracePiece{nullptr, 0} : TracePiece{v, sizeof *v};
}

// The entry record, trace point 1 (the inputs, at most eight) and trace point 2 (function
// name, specific name, indCount null indicators, call type); starts the facility while it is off.
void traceEntry(unsigned short component, SCRATCHPAD* sp, unsigned short fn,
                const std::vector<TracePiece>& inputs, const char* fname, const char* specname,
                const sqludf_nullind* inds, size_t indCount, const sqludf_call_type* call);
// Trace point 3 (SQLSTATE and message) when sqlstate tells a failure or warning, then the
// return code 0.
void traceExit(unsigned short component, unsigned short fn, const char* sqlstate, const char* msgtext);
// Trace point 3 on every call (SQLSTATE, or nothing when sqlstate is null; message; result;
// result indicator, or nothing when it is null), then the return code 0. The video UDFs record
// their result this way.
void traceExitWithResult(unsigned short component, unsigned short fn, const char* sqlstate,
                         const char* msgtext, TracePiece result, const sqludf_nullind* resultInd);

// The trace records of one call of an entry: the entry records when made, the failure and
// return records when it goes out of scope.
class TraceScope {
 public:
  TraceScope(unsigned short component, SCRATCHPAD* sp, unsigned short fn,
             const std::vector<TracePiece>& inputs, const char* fname, const char* specname,
             const std::vector<sqludf_nullind>& inds, const sqludf_call_type* call, const char* sqlstate,
             const char* msgtext)
      : component_(component), fn_(fn), sqlstate_(sqlstate), msgtext_(msgtext) {
    traceEntry(component, sp, fn, inputs, fname, specname, inds.data(), inds.size(), call);
  }
  ~TraceScope() { traceExit(component_, fn_, sqlstate_, msgtext_); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  unsigned short component_;
  unsigned short fn_;
  const char* sqlstate_;
  const char* msgtext_;
};

// The trace records of one call of an entry that records its result: the entry records when
// made, trace point 3 with the result and the return record when it goes out of scope.
class ResultTraceScope {
 public:
  ResultTraceScope(unsigned short component, SCRATCHPAD* sp, unsigned short fn,
                   const std::vector<TracePiece>& inputs, const char* fname, const char* specname,
                   const std::vector<sqludf_nullind>& inds, const sqludf_call_type* call,
                   const char* sqlstate, const char* msgtext, TracePiece result,
                   const sqludf_nullind* resultInd)
      : component_(component),
        fn_(fn),
        sqlstate_(sqlstate),
        msgtext_(msgtext),
        result_(result),
        resultInd_(resultInd) {
    traceEntry(component, sp, fn, inputs, fname, specname, inds.data(), inds.size(), call);
  }
  ~ResultTraceScope() { traceExitWithResult(component_, fn_, sqlstate_, msgtext_, result_, resultInd_); }
  ResultTraceScope(const ResultTraceScope&) = delete;
  ResultTraceScope& operator=(const ResultTraceScope&) = delete;

 private:
  unsigned short component_;
  unsigned short fn_;
  const char* sqlstate_;
  const char* msgtext_;
  TracePiece result_;
  const sqludf_nullind* resultInd_;
};

}  // namespace kmx::mediatrace

#endif
