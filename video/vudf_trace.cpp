// vudf_trace.cpp: the trace records of the video UDFs (component 6 of kmxtrace): an entry
// record, the inputs (trace point 1), the function name, specific name, null indicators and
// call type (trace point 2), then the SQLSTATE, message, result and result indicator (trace
// point 3) and the return code. Nothing is sent while the facility is off; an entry then asks
// it to start, with the scratchpad's trace word.
#include <cstring>

#include "kmxtrace.h"
#include "vudf_int.h"

namespace kmx::vudf {

namespace {

constexpr unsigned short kVideo = kmxtVideoComponent;

unsigned long len(const char* s) { return s != nullptr ? static_cast<unsigned long>(std::strlen(s)) : 0; }

}  // namespace

TracePiece traceText(const char* s) { return TracePiece{s, len(s)}; }

TracePiece traceText(const sqludf_lvarchar* v) {
  if (v == nullptr || v == KMX_KEEP_COMMENT) return TracePiece{nullptr, 0};
  return TracePiece{v->data, v->length};
}

TracePiece tracePiece(const char* v, const sqludf_nullind* ind) {
  return ind != nullptr && *ind < 0 ? TracePiece{nullptr, 0} : traceText(v);
}
TracePiece tracePiece(const sqludf_lvarchar* v, const sqludf_nullind* ind) {
  return ind != nullptr && *ind < 0 ? TracePiece{nullptr, 0} : traceText(v);
}
TracePiece tracePiece(const int32_t* v, const sqludf_nullind* ind) {
  return ind != nullptr && *ind < 0 ? TracePiece{nullptr, 0} : TracePiece{v, sizeof *v};
}

TraceScope::TraceScope(SCRATCHPAD* sp, unsigned short fn, const std::vector<TracePiece>& inputs,
                       const std::vector<sqludf_nullind>& inds, const char* fname, const char* specname,
                       const sqludf_call_type* call, const char* sqlstate, const char* msgtext,
                       TracePiece result, const sqludf_nullind* resultInd)
    : fn_(fn), sqlstate_(sqlstate), msgtext_(msgtext), result_(result), resultInd_(resultInd) {
  if (!kmx::trace::startTracing(sp != nullptr ? sp->data + KMX_SP_TRACE : nullptr)) return;
  _sqlt_api_entry(kVideo, fn);
  kmx::trace::apiData(kVideo, fn, 1, inputs);
  kmx::trace::apiData(
      kVideo, fn, 2,
      {traceText(fname), traceText(specname),
       TracePiece{inds.data(), static_cast<unsigned long>(inds.size() * sizeof(sqludf_nullind))},
       TracePiece{call, call != nullptr ? static_cast<unsigned long>(sizeof *call) : 0}});
}

TraceScope::~TraceScope() {
  if (!sqlt_trace_enabled) return;
  kmx::trace::apiData(
      kVideo, fn_, 3,
      {TracePiece{sqlstate_, sqlstate_ != nullptr ? 5ul : 0ul}, traceText(msgtext_), result_,
       TracePiece{resultInd_, resultInd_ != nullptr ? static_cast<unsigned long>(sizeof *resultInd_) : 0}});
  _sqlt_api_retcode(kVideo, fn_, 0);
}

}  // namespace kmx::vudf
