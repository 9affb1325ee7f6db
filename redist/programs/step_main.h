// step_main.h: the body of the four step programs: the arguments converted, the step called,
// its line printed. The driver learns the outcome from the status row, so the program ends
// with 0 whatever the step returned; only a short argument list ends it with 2.
#ifndef KMX_REDIST_STEP_MAIN_H
#define KMX_REDIST_STEP_MAIN_H

#include <cstdio>
#include <cstdlib>

inline int stepUsage(const char* program, const char* arguments) {
  std::fprintf(stderr, "usage: %s node henv hdbc instance database catalog%s\n", program, arguments);
  return 2;
}

#endif
