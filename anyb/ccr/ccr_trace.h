// ccr_trace.h: the decoder trace written to "ccr.trc" while decline_verbose is set.
#ifndef ANYB_CCR_CCR_TRACE_H
#define ANYB_CCR_CCR_TRACE_H

#include "ccr.h"

namespace kmx::ccr {

// Opens the trace file when needed, writes the version line and the block's head fields.
void traceDparms(const dparms* d);
// Writes one line of text to the trace file (opened when needed).
void traceLine(const char* text);

}  // namespace kmx::ccr

#endif
