// ccrtrace.cpp: the decoder trace written to "ccr.trc" while decline_verbose is set.
#include "ccrtrace.h"

namespace kmx::ccr {

void traceDparms(const dparms*) {}
void traceLine(const char*) {}

}  // namespace kmx::ccr
