// main.cpp: the any2any program: hands its arguments to the library's conversion command
// and exits with 0, or with the command's negated result (16 for -16).
#include <cstdint>

#include "velloran.h"

int main(int argc, char** argv) {
  int32_t reason = 0;
  const int32_t rc = any2any(argc, argv, &reason);
  return rc == 0 ? 0 : -rc;
}
