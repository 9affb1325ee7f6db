// iudf_trace.cpp: the trace records of the image UDFs (component 3 of kmxtrace): an entry
// record, the input arguments (trace point 1), the function name, specific name, null
// indicators and call type (trace point 2), the SQLSTATE and message of a failure (trace point
// 3) and the return code. Nothing is sent while the trace facility is off; an entry then asks
// the facility to start, with the scratchpad's trace word.
#include <cstring>
#include <vector>

#include "iudf_int.h"
#include "kmxtrace.h"
#include "trace_record.h"

namespace kmx::iudf {

namespace {

constexpr unsigned short kImage = kmxtImageComponent;

unsigned long len(const char* s) { return s != nullptr ? static_cast<unsigned long>(std::strlen(s)) : 0; }

// One data record of up to eight pieces.
void record(unsigned short fn, unsigned short point, const std::vector<TracePiece>& p) {
  kmx::trace::apiData(kImage, fn, point,
                      std::vector<TracePiece>(p.begin(), p.begin() + (p.size() > 8 ? 8 : p.size())));
}

}  // namespace

TracePiece traceText(const char* s) { return TracePiece{s, len(s)}; }

TracePiece traceText(const sqludf_lvarchar* v) {
  if (v == nullptr || v == KMX_KEEP_COMMENT) return TracePiece{nullptr, 0};
  return TracePiece{v->data, v->length};
}

void traceEntry(SCRATCHPAD* sp, unsigned short fn, const std::vector<TracePiece>& inputs, const char* fname,
                const char* specname, const sqludf_nullind* inds, size_t indCount,
                const sqludf_call_type* call) {
  if (!kmx::trace::startTracing(sp != nullptr ? sp->data + KMX_SP_TRACE : nullptr)) return;
  _sqlt_api_entry(kImage, fn);
  std::vector<TracePiece> in(inputs.begin(), inputs.begin() + (inputs.size() > 8 ? 8 : inputs.size()));
  record(fn, 1, in);
  record(fn, 2,
         {traceText(fname), traceText(specname),
          TracePiece{inds, static_cast<unsigned long>(indCount * sizeof(sqludf_nullind))},
          TracePiece{call, call != nullptr ? static_cast<unsigned long>(sizeof *call) : 0}});
}

void traceExit(unsigned short fn, const char* sqlstate, const char* msgtext) {
  if (!sqlt_trace_enabled) return;
  if (sqlstate != nullptr && std::strncmp(sqlstate, "00000", 5) != 0 && sqlstate[0] != '\0')
    record(fn, 3, {TracePiece{sqlstate, 5}, traceText(msgtext)});
  _sqlt_api_retcode(kImage, fn, 0);
}

}  // namespace kmx::iudf
