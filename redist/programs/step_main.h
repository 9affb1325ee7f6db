// step_main.h: the body of the four step programs: the arguments checked and converted, the
// step called, its line printed. The driver learns the outcome from the status row, so the
// program ends with 0 whatever the step returned; -h, -? or --help print the usage and end
// with 0; any other argument list ends with the usage and 2, before anything is touched.
#ifndef KMX_REDIST_STEP_MAIN_H
#define KMX_REDIST_STEP_MAIN_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline int stepUsage(const char* program, const char* arguments, std::FILE* to = stderr) {
  std::fprintf(to, "usage: %s node henv hdbc instance database catalog%s\n", program, arguments);
  return to == stderr ? 2 : 0;
}

inline bool stepIsNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// -1 when argv holds want words (the program's name counted) whose node and handle values are
// decimal numbers and none of which is an option; else the exit code after the usage.
inline int stepArguments(int argc, char** argv, int want, const char* program, const char* arguments) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0))
    return stepUsage(program, arguments, stdout);
  if (argc != want) return stepUsage(program, arguments);
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' || argv[i][0] == '\0') return stepUsage(program, arguments);
  if (!stepIsNumber(argv[1]) || !stepIsNumber(argv[2]) || !stepIsNumber(argv[3]))
    return stepUsage(program, arguments);
  return -1;
}

#endif
