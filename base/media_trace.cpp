// media_trace.cpp: the trace records of the media UDF libraries (their component of
// kmxtrace): an entry record, the input arguments (trace point 1), the function name, specific
// name, null indicators and call type (trace point 2), the SQLSTATE and message of a failure
// (trace point 3) and the return code. Nothing is sent while the trace facility is off; an
// entry then asks the facility to start, with the scratchpad's trace word.
#include "media_trace.h"

#include <cstring>
#include <vector>

#include "kmxtrace.h"

namespace kmx::mediatrace {

namespace {

unsigned long len(const char* s) { return s != nullptr ? static_cast<unsigned long>(std::strlen(s)) : 0; }

// One data record of up to eight pieces.
void record(unsigned short component, unsigned short fn, unsigned short point,
            const std::vector<TracePiece>& p) {
  auto d = [&p](size_t i) { return const_cast<void*>(p[i].data); };
  switch (p.size()) {
    case 0:
      break;
    case 1:
      _sqlt_api_data1(component, fn, point, p[0].length, d(0));
      break;
    case 2:
      _sqlt_api_data2(component, fn, point, p[0].length, d(0), p[1].length, d(1));
      break;
    case 3:
      _sqlt_api_data3(component, fn, point, p[0].length, d(0), p[1].length, d(1), p[2].length, d(2));
      break;
    case 4:
      _sqlt_api_data4(component, fn, point, p[0].length, d(0), p[1].length, d(1), p[2].length, d(2),
                      p[3].length, d(3));
      break;
    case 5:
      _sqlt_api_data5(component, fn, point, p[0].length, d(0), p[1].length, d(1), p[2].length, d(2),
                      p[3].length, d(3), p[4].length, d(4));
      break;
    case 6:
      _sqlt_api_data6(component, fn, point, p[0].length, d(0), p[1].length, d(1), p[2].length, d(2),
                      p[3].length, d(3), p[4].length, d(4), p[5].length, d(5));
      break;
    case 7:
      _sqlt_api_data7(component, fn, point, p[0].length, d(0), p[1].length, d(1), p[2].length, d(2),
                      p[3].length, d(3), p[4].length, d(4), p[5].length, d(5), p[6].length, d(6));
      break;
    default:
      _sqlt_api_data8(component, fn, point, p[0].length, d(0), p[1].length, d(1), p[2].length, d(2),
                      p[3].length, d(3), p[4].length, d(4), p[5].length, d(5), p[6].length, d(6), p[7].length,
                      d(7));
      break;
  }
}

}  // namespace

TracePiece traceText(const char* s) { return TracePiece{s, len(s)}; }

TracePiece traceText(const sqludf_lvarchar* v) {
  if (v == nullptr || v == KMX_KEEP_COMMENT) return TracePiece{nullptr, 0};
  return TracePiece{v->data, v->length};
}

void traceEntry(unsigned short component, SCRATCHPAD* sp, unsigned short fn,
                const std::vector<TracePiece>& inputs, const char* fname, const char* specname,
                const sqludf_nullind* inds, size_t indCount, const sqludf_call_type* call) {
  if (!sqlt_trace_enabled) {
    void* word = nullptr;
    if (sp != nullptr) std::memcpy(&word, sp->data + KMX_SP_TRACE, sizeof word);
    _sqlt_trace_init(&word);
    if (sp != nullptr) std::memcpy(sp->data + KMX_SP_TRACE, &word, sizeof word);
    if (!sqlt_trace_enabled) return;
  }
  _sqlt_api_entry(component, fn);
  std::vector<TracePiece> in(inputs.begin(), inputs.begin() + (inputs.size() > 8 ? 8 : inputs.size()));
  record(component, fn, 1, in);
  record(component, fn, 2,
         {traceText(fname), traceText(specname),
          TracePiece{inds, static_cast<unsigned long>(indCount * sizeof(sqludf_nullind))},
          TracePiece{call, call != nullptr ? static_cast<unsigned long>(sizeof *call) : 0}});
}

void traceExit(unsigned short component, unsigned short fn, const char* sqlstate, const char* msgtext) {
  if (!sqlt_trace_enabled) return;
  if (sqlstate != nullptr && std::strncmp(sqlstate, "00000", 5) != 0 && sqlstate[0] != '\0')
    record(component, fn, 3, {TracePiece{sqlstate, 5}, traceText(msgtext)});
  _sqlt_api_retcode(component, fn, 0);
}

void traceExitWithResult(unsigned short component, unsigned short fn, const char* sqlstate,
                         const char* msgtext, TracePiece result, const sqludf_nullind* resultInd) {
  if (!sqlt_trace_enabled) return;
  record(component, fn, 3,
         {TracePiece{sqlstate, sqlstate != nullptr ? 5ul : 0ul}, traceText(msgtext), result,
          TracePiece{resultInd, resultInd != nullptr ? static_cast<unsigned long>(sizeof *resultInd) : 0}});
  _sqlt_api_retcode(component, fn, 0);
}

}  // namespace kmx::mediatrace
