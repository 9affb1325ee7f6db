// audf_trace_int.h: the trace records of the audio UDFs, component 2 of kmxtrace.
#ifndef KMX_AUDIO_AUDF_TRACE_INT_H
#define KMX_AUDIO_AUDF_TRACE_INT_H

#include <vector>

#include "kmxtrace.h"
#include "media_trace.h"

namespace kmx::audf {

using kmx::mediatrace::piece;
using kmx::mediatrace::TracePiece;

// The trace records of one call of an audio entry (fn: its number of kmxtAudioComponentFunctionID).
class TraceScope : public kmx::mediatrace::TraceScope {
 public:
  TraceScope(SCRATCHPAD* sp, unsigned short fn, const std::vector<TracePiece>& inputs, const char* fname,
             const char* specname, const std::vector<sqludf_nullind>& inds, const sqludf_call_type* call,
             const char* sqlstate, const char* msgtext)
      : kmx::mediatrace::TraceScope(kmxtAudioComponent, sp, fn, inputs, fname, specname, inds, call, sqlstate,
                                    msgtext) {}
};

}  // namespace kmx::audf

#endif
