// main.cpp: the any2any program: hands its arguments to the library's conversion command
// and exits with 0, or with the command's negated result (16 for -16). The side files some
// readers write for the person converting into the current directory (the patent data
// reader's header dump and document split) are the program's: the library leaves them off.
#include <cstdint>

#include "pidfile.h"
#include "velloran.h"

int main(int argc, char** argv) {
  SetPIDSideFiles(1);
  int32_t reason = 0;
  const int32_t rc = any2any(argc, argv, &reason);
  return rc == 0 ? 0 : -rc;
}
