// tracing_udf.cpp: the test UDF library libtracingudf.so, whose one entry records trace points
// through the trace library kmxtrace from inside the database server, the way the extender's
// UDFs do: it switches tracing on when it is off, and while it is on sends an entry, a data and
// a return-code record on every call.
//
//   trace_row(value)   returns value * 3 + 1. Records (component base, function
//                      _BESTGETCONTENTSIZE): the entry; data at trace point 1 holding the text
//                      "row RRRRR call CCCCC" (20 bytes: the value and the backend's call number
//                      from 0, five digits each); the return code, which is the result.
//
// The call number is process-wide, so it counts the calls of one server backend: a reader of
// the trace file finds each backend's calls numbered 0, 1, 2, ... in the order it made them.
#include <cstdint>
#include <cstdio>

#include "kmxtrace.h"
#include "sqludf.h"

#define UDF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Calls of this backend so far; the server runs a backend's UDF calls on one thread.
uint32_t gCalls = 0;

}  // namespace

UDF_EXPORT void trace_row(int32_t* in, int32_t* out, sqludf_nullind* inInd, sqludf_nullind* outInd,
                          char* /*sqlstate*/, const char* /*fname*/, const char* /*specname*/,
                          char* /*msgtext*/) {
  const unsigned short component = kmxtBaseComponent;
  const unsigned short function = kmxtBaseComponentFunction_BESTGETCONTENTSIZE;
  if (!sqlt_trace_enabled) _sqlt_trace_init(nullptr);
  const uint32_t call = gCalls++;
  if (sqlt_trace_enabled) _sqlt_fnc_entry(component, function);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "row %05d call %05u", static_cast<int>(*in % 100000),
                              static_cast<unsigned>(call % 100000));
  if (sqlt_trace_enabled) _sqlt_fnc_data(component, function, 1, static_cast<unsigned long>(n), text);
  *out = *in * 3 + 1;
  *outInd = *inInd;
  if (sqlt_trace_enabled) _sqlt_fnc_retcode(component, function, *out);
}
